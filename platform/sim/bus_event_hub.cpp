/*
 * Keeps listeners by rising id and calls them in that order, holding one lock for the whole
 * delivery.
 */
#include "platform/sim/bus_event_hub.h"

#include <vector>

namespace sim {

int BusEventHub::Add(Listener listener) {
  std::lock_guard lock(mutex_);
  const int id = next_id_++;
  listeners_[id] = std::move(listener);
  return id;
}

void BusEventHub::Remove(int id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void BusEventHub::Publish(const BusEvent& event) {
  std::lock_guard lock(mutex_);
  // The ids are copied first, so a listener added during delivery does not get this event.
  std::vector<int> ids;
  for (const auto& [id, listener] : listeners_) ids.push_back(id);
  for (int id : ids) {
    auto it = listeners_.find(id);  // a listener may have removed another
    if (it != listeners_.end()) it->second(event);
  }
}

}  // namespace sim
