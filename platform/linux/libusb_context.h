// One libusb context and the thread that handles its events.
//
// The event thread runs libusb's event handling only while at least one
// asynchronous transfer is in flight and otherwise sleeps on a condition
// variable, so an idle program costs nothing. Transfers are counted with
// TransferStarted() (before submitting) and TransferEnded() (in the
// completion callback, or when a submission failed).
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// Starts a thread running `body`, as std::thread's constructor does: it
// throws (std::system_error) when the thread cannot be created. The seam
// through which tests make the event thread's start fail.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The standard starter: a std::thread.
std::thread StartStdThread(std::function<void()> body);

class LibusbContext {
 public:
  // Initialises libusb and starts the event thread. Null, with the last
  // error set and nothing left behind, when either fails; nothing throws.
  static std::unique_ptr<LibusbContext> Create(
      const ThreadStarter& start_thread = StartStdThread);
  // Every transfer must have ended before the context goes away.
  ~LibusbContext();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  libusb_context* get() const { return context_; }

  void TransferStarted();
  void TransferEnded();

 private:
  explicit LibusbContext(libusb_context* context);
  void EventLoop();

  libusb_context* context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int in_flight_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // not joinable when it could not be started
};

}  // namespace platform
