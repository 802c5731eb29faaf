#include "platform/linux/libusb_context.h"

#include <sys/time.h>

#include <exception>
#include <string>

#include "platform/last_error.h"
#include "platform/linux/libusb_errors.h"

namespace platform {

namespace {

// Upper bound of one round of event handling; a round also ends as soon as
// any event was handled.
constexpr long kEventRoundMicroseconds = 100 * 1000;

}  // namespace

std::thread StartStdThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

std::unique_ptr<LibusbContext> LibusbContext::Create(
    const ThreadStarter& start_thread) {
  libusb_context* context = nullptr;
  const int result = libusb_init(&context);
  if (result != LIBUSB_SUCCESS) {
    libusb_errors::Set(result, "Starting the USB library (libusb)");
    return nullptr;
  }
  // From here the context is owned: a failed start below frees it.
  std::unique_ptr<LibusbContext> created(new LibusbContext(context));
  try {
    created->thread_ = start_thread([raw = created.get()] { raw->EventLoop(); });
  } catch (const std::exception& e) {
    // std::thread reports why in its exception (e.g. "Resource temporarily
    // unavailable"); the caller gets it as the open's last error instead.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY,
                 std::string("Starting the USB library's event thread failed (") +
                     e.what() +
                     "). The system is short of threads or memory: close "
                     "other programs and try again.");
    return nullptr;
  }
  return created;
}

LibusbContext::LibusbContext(libusb_context* context) : context_(context) {}

LibusbContext::~LibusbContext() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    libusb_interrupt_event_handler(context_);
    thread_.join();
  }
  libusb_exit(context_);
}

void LibusbContext::TransferStarted() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++in_flight_;
  }
  wake_.notify_all();
}

void LibusbContext::TransferEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  --in_flight_;
}

void LibusbContext::EventLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || in_flight_ > 0; });
      if (stopping_ && in_flight_ <= 0) return;
    }
    timeval round{0, kEventRoundMicroseconds};
    libusb_handle_events_timeout_completed(context_, &round, nullptr);
  }
}

}  // namespace platform
