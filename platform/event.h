// Manual-reset event, the counterpart of CreateEventW(manual reset) with
// SetEvent/ResetEvent/WaitForSingleObject. Waits always run on real time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class Event {
 public:
  explicit Event(bool initially_set = false) : set_(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // True when the event is (or becomes) set within `timeout_ms` real
  // milliseconds.
  bool Wait(uint32_t timeout_ms);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace platform
