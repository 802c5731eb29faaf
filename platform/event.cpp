#include "platform/event.h"

#include <chrono>

namespace platform {

void Event::Set() {
  // Notify under the lock: a waiter that sees the event set may destroy it
  // as soon as it can take the lock, so Set must be done with it by then.
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool Event::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return set_; });
}

}  // namespace platform
