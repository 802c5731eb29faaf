/*
 * Keeps the messages for all targets in one process-wide queue, first in, first out, behind one
 * mutex. Post copies a message in and then wakes the event loop; DispatchPending takes messages
 * out one at a time and hands each to its target. The wake-up, the pump hook, the observer and the
 * handlers run with the mutex released, so they may call back into the queue.
 */
#include "platform/message_queue.h"

#include <deque>
#include <memory>
#include <mutex>

namespace platform {

namespace {

struct Pending {
  MessageTarget* target;
  TMessage message;
  // Moving a Pending moves this pointer but not the record it points to, so message.LParam stays
  // valid on the way into and out of the deque.
  std::unique_ptr<DevBroadcast> record;  // owned copy of message.LParam
};

}  // namespace

struct MessageQueue::Impl {
  mutable std::mutex mutex;
  std::deque<Pending> queue;
  std::function<void()> wakeup;
  std::function<void()> pump_hook;
  MessageQueue::DispatchObserver dispatch_observer;
};

MessageQueue& MessageQueue::Instance() {
  static MessageQueue queue;
  return queue;
}

MessageQueue::Impl& MessageQueue::impl() const {
  static Impl impl;
  return impl;
}

void MessageQueue::Post(MessageTarget* target, const TMessage& message) {
  Pending pending{target, message, nullptr};
  if (message.LParam) {
    // The caller's record, often a local variable, need only live until Post returns.
    pending.record = std::make_unique<DevBroadcast>(*message.LParam);
    pending.message.LParam = pending.record.get();
  }
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> lock(impl().mutex);
    impl().queue.push_back(std::move(pending));
    wakeup = impl().wakeup;
  }
  if (wakeup) wakeup();
}

void MessageQueue::Forget(MessageTarget* target) {
  std::lock_guard<std::mutex> lock(impl().mutex);
  auto& q = impl().queue;
  for (auto it = q.begin(); it != q.end();) {
    if (it->target == target) it = q.erase(it);
    else ++it;
  }
}

int MessageQueue::DispatchPending() {
  // With three messages waiting the budget is 3; one that a handler posts meanwhile goes behind
  // them, so a handler that keeps posting cannot hold this loop forever.
  std::size_t budget;
  {
    std::lock_guard<std::mutex> lock(impl().mutex);
    budget = impl().queue.size();
  }
  int dispatched = 0;
  // One message at a time: a handler may post, forget or dispatch again
  // (nested ProcessMessages), so the queue is re-read after every message.
  for (; budget > 0; --budget) {
    Pending pending;
    DispatchObserver observer;
    {
      std::lock_guard<std::mutex> lock(impl().mutex);
      // A handler's nested dispatch or Forget can empty the queue before the budget is used up.
      if (impl().queue.empty()) break;
      pending = std::move(impl().queue.front());
      impl().queue.pop_front();
      observer = impl().dispatch_observer;
    }
    if (observer) observer(pending.target, pending.message);
    pending.target->Dispatch(pending.message);
    ++dispatched;
  }
  return dispatched;
}

bool MessageQueue::HasPending() const {
  std::lock_guard<std::mutex> lock(impl().mutex);
  return !impl().queue.empty();
}

void MessageQueue::SetWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> lock(impl().mutex);
  impl().wakeup = std::move(wakeup);
}

void MessageQueue::SetPumpHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl().mutex);
  impl().pump_hook = std::move(hook);
}

void MessageQueue::SetDispatchObserver(DispatchObserver observer) {
  std::lock_guard<std::mutex> lock(impl().mutex);
  impl().dispatch_observer = std::move(observer);
}

void MessageQueue::RunPumpHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(impl().mutex);
    hook = impl().pump_hook;
  }
  if (hook) hook();
}

void ProcessMessages() {
  MessageQueue& queue = MessageQueue::Instance();
  queue.RunPumpHook();
  queue.DispatchPending();
}

}  // namespace platform

