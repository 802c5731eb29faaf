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
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class LibusbContext {
 public:
  // Null (last error set) when libusb cannot be initialised.
  static std::unique_ptr<LibusbContext> Create();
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
  std::thread thread_;
};

}  // namespace platform
