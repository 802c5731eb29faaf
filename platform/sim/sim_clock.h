// The clock of the simulated bus. Virtual mode (tests, scenarios): time
// moves only when the thread that owns the clock sleeps, advances it or is
// charged the cost of a USB transfer; each move runs the scheduled bus events
// that fall due, in time order. Real-time mode (the interactive simulator):
// time follows the system's steady clock and due events run from RunDue()
// and from Sleep().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clock.h"

namespace sim {

class SimClock : public platform::Clock {
 public:
  enum Mode { Virtual, RealTime };

  static constexpr uint32_t kDefaultStartTick = 1000000;

  // The constructing thread owns the clock.
  explicit SimClock(Mode mode = Virtual);

  uint32_t GetTickCount() override;
  // Virtual mode on the owner thread: Advance(ms). Elsewhere a real sleep.
  void Sleep(uint32_t milliseconds) override;

  // Moves virtual time forward, running due events (virtual mode, owner
  // thread only; otherwise it only runs due events).
  void Advance(uint64_t ms);
  // The cost of a transfer: advances virtual time only on the owner thread.
  void Charge(uint32_t ms);
  // Milliseconds since the clock started. Any thread.
  uint64_t ElapsedMs() const;
  // Runs `action` once the elapsed time reaches `at_ms`. Any thread. Events
  // only change bus state and post messages; they never advance the clock.
  void Schedule(uint64_t at_ms, std::function<void()> action);
  void ScheduleAfter(uint64_t delay_ms, std::function<void()> action) {
    Schedule(ElapsedMs() + delay_ms, std::move(action));
  }
  // Runs the events that are due now.
  void RunDue();
  // Milliseconds until the earliest scheduled event is due, rounded up (0:
  // due now); nullopt when none is scheduled. On real time, measured from
  // the steady clock below the millisecond, so RunDue() at that time runs
  // it. Any thread.
  std::optional<uint64_t> NextDueInMs() const;
  std::size_t PendingEvents() const;

  // The tick count's start (for wrap-around tests): call before time moves.
  void SetStartTick(uint32_t tick);
  void SetOwnerThread(std::thread::id owner) { owner_.store(owner); }
  bool IsOwnerThread() const { return std::this_thread::get_id() == owner_.load(); }
  Mode mode() const { return mode_; }

 private:
  void RunUntil(uint64_t target_ms);

  const Mode mode_;
  std::atomic<std::thread::id> owner_;
  std::atomic<uint64_t> elapsed_ms_{0};  // virtual mode
  std::chrono::steady_clock::time_point real_start_;
  std::atomic<uint32_t> start_tick_{kDefaultStartTick};

  mutable std::mutex mutex_;
  // Keyed by (due time, sequence) so events due together run in schedule order.
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> events_;
  uint64_t sequence_ = 0;
};

}  // namespace sim
