/*
 * Connects a simulated device to its surroundings through replaceable hooks for restarts, costs,
 * time and trace lines, and through listeners told of incoming data. The hooks share one mutex and
 * the listeners use another, so a running notification does not block the hooks. A hook that is
 * not set is skipped.
 */
#include "sim/device_model.h"

#include <utility>

namespace sim {

void DeviceModel::SetRestartHandler(std::function<void()> handler) {
  std::lock_guard lock(hooks_mutex_);
  restart_handler_ = std::move(handler);
}

void DeviceModel::SetCostSink(std::function<void(uint32_t)> sink) {
  std::lock_guard lock(hooks_mutex_);
  cost_sink_ = std::move(sink);
}

void DeviceModel::SetTimeSource(std::function<uint64_t()> now_ms) {
  std::lock_guard lock(hooks_mutex_);
  now_ms_ = std::move(now_ms);
}

void DeviceModel::SetTraceSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(hooks_mutex_);
  trace_sink_ = std::move(sink);
}

void DeviceModel::Trace(const std::string& line) const {
  std::lock_guard lock(hooks_mutex_);
  if (trace_sink_) trace_sink_(line);
}

// The sink is copied under the lock and called after its release, so a slow sink does not hold up
// the other hooks. One just replaced may therefore still get a last call.
void DeviceModel::Charge(uint32_t ms) const {
  std::function<void(uint32_t)> sink;
  {
    std::lock_guard lock(hooks_mutex_);
    sink = cost_sink_;
  }
  if (sink) sink(ms);
}

void DeviceModel::ReportRestart() const {
  std::function<void()> handler;
  {
    std::lock_guard lock(hooks_mutex_);
    handler = restart_handler_;
  }
  if (handler) handler();
}

uint64_t DeviceModel::NowMs(uint64_t fallback) const {
  std::lock_guard lock(hooks_mutex_);
  return now_ms_ ? now_ms_() : fallback;
}

void DeviceModel::SetInDataListener(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  // Key 0 holds this one listener: a new one replaces it, an empty function removes it.
  if (listener) listeners_[0] = std::move(listener);
  else listeners_.erase(0);
}

int DeviceModel::AddInDataListener(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  const int id = next_listener_id_++;
  listeners_[id] = std::move(listener);
  return id;
}

void DeviceModel::RemoveInDataListener(int id) {
  std::lock_guard lock(listener_mutex_);
  listeners_.erase(id);
}

// Runs the listeners under the lock, so removal from another thread waits for the round to finish.
// A listener must not remove itself from inside its call.
void DeviceModel::NotifyInData() {
  std::lock_guard lock(listener_mutex_);
  for (auto& [id, listener] : listeners_) listener();
}

}  // namespace sim
