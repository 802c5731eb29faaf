/*
 * Runs scheduled actions in order of due time, against a stored virtual time or the steady clock.
 * On virtual time, the owner thread's Sleep, Advance and Charge give RunUntil a target, and it
 * steps the stored time from event to event. RunDue takes the present time as the target in either
 * mode.
 */
#include "platform/sim/sim_clock.h"

namespace sim {

SimClock::SimClock(Mode mode)
    : mode_(mode), owner_(std::this_thread::get_id()), real_start_(std::chrono::steady_clock::now()) {}

uint64_t SimClock::ElapsedMs() const {
  if (mode_ == Virtual) return elapsed_ms_.load();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - real_start_)
                                   .count());
}

uint32_t SimClock::GetTickCount() {
  return static_cast<uint32_t>(start_tick_.load() + ElapsedMs());  // wraps at 2^32
}

void SimClock::Sleep(uint32_t milliseconds) {
  if (mode_ == Virtual && IsOwnerThread()) {
    Advance(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  // Events that fell due during a real sleep run only now, after it ends.
  if (IsOwnerThread()) RunDue();
}

void SimClock::Advance(uint64_t ms) {
  if (mode_ == Virtual && IsOwnerThread()) {
    RunUntil(elapsed_ms_.load() + ms);
  } else {
    RunDue();
  }
}

void SimClock::Charge(uint32_t ms) {
  if (mode_ == Virtual && IsOwnerThread()) RunUntil(elapsed_ms_.load() + ms);
}

void SimClock::RunUntil(uint64_t target_ms) {
  while (true) {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      auto first = events_.begin();
      if (first == events_.end() || first->first.first > target_ms) break;
      // An event scheduled for a time already past runs without moving the clock back.
      if (mode_ == Virtual && first->first.first > elapsed_ms_.load()) {
        elapsed_ms_.store(first->first.first);
      }
      action = std::move(first->second);
      events_.erase(first);
    }
    // Runs without the lock, so the action can schedule more events; those due by the target run
    // in this same loop.
    action();
  }
  if (mode_ == Virtual && target_ms > elapsed_ms_.load()) elapsed_ms_.store(target_ms);
}

void SimClock::RunDue() { RunUntil(ElapsedMs()); }

std::optional<uint64_t> SimClock::NextDueInMs() const {
  uint64_t due_ms = 0;
  {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    due_ms = events_.begin()->first.first;
  }
  if (mode_ == Virtual) {
    const uint64_t now_ms = elapsed_ms_.load();
    return due_ms > now_ms ? due_ms - now_ms : 0;
  }
  const auto elapsed = std::chrono::steady_clock::now() - real_start_;
  const auto left = std::chrono::milliseconds(due_ms) - elapsed;
  if (left <= decltype(left)::zero()) return 0;
  // With 2.6 ms left this gives 3. Rounded down to 2, the caller would wake early and RunDue,
  // which counts whole milliseconds, would not run the event.
  return static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void SimClock::Schedule(uint64_t at_ms, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  events_.emplace(std::make_pair(at_ms, sequence_++), std::move(action));
}

std::size_t SimClock::PendingEvents() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void SimClock::SetStartTick(uint32_t tick) {
  start_tick_.store(tick);
}

}  // namespace sim
