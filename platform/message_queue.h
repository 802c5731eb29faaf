// The user-interface thread's message queue. Backends post device-change
// messages from any thread; they are dispatched only on the UI thread, by the
// program's top-level loop or by ProcessMessages().
#pragma once

#include <functional>

#include "platform/types.h"

namespace platform {

class MessageQueue {
 public:
  static MessageQueue& Instance();

  // Thread-safe. Copies the message (and its broadcast record, if any) and
  // queues it for `target`. Calls the wake-up handler afterwards.
  void Post(MessageTarget* target, const TMessage& message);

  // Drops every pending message for `target` (a window being destroyed must
  // call this so nothing is dispatched to it afterwards).
  void Forget(MessageTarget* target);

  // UI thread only: dispatches the messages pending at the time of the call
  // (messages posted while dispatching wait for the next call). Returns the
  // number dispatched.
  int DispatchPending();

  bool HasPending() const;

  // Called from the posting thread after each Post, so an event loop can
  // schedule a DispatchPending on the UI thread. Empty by default.
  void SetWakeup(std::function<void()> wakeup);

  // Work ProcessMessages() does before dispatching: the toolkit's own events,
  // a backend's polling of its notification source. Empty by default.
  void SetPumpHook(std::function<void()> hook);
  void RunPumpHook();

  // Sees each message on the UI thread just before it is dispatched (a
  // session recording keeps the device changes the program was given).
  // Empty by default.
  using DispatchObserver = std::function<void(const MessageTarget* target, const TMessage&)>;
  void SetDispatchObserver(DispatchObserver observer);

 private:
  MessageQueue() = default;
  struct Impl;
  Impl& impl() const;
};

// The class library's Application->ProcessMessages(): runs the pump hook,
// then dispatches pending platform messages. UI thread only.
void ProcessMessages();

}  // namespace platform
