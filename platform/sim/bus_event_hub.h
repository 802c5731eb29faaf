// Arrivals and removals on the simulated bus, fanned out to listeners (the
// backend's notifications, open generic-driver interfaces). Shared by
// pointer so a listener may outlive the bus without dangling.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/types.h"
#include "sim/device_config.h"

namespace sim {

struct BusEvent {
  bool arrived = false;  // false: removal
  std::string name;
  InterfaceClass interface_class = InterfaceClass::kWinUsb;
  UnicodeString path;
};

class BusEventHub {
 public:
  using Listener = std::function<void(const BusEvent&)>;
  int Add(Listener listener);
  // Waits for a running delivery to end, so the listener's owner may go.
  void Remove(int id);
  void Publish(const BusEvent& event);

 private:
  std::recursive_mutex mutex_;  // held while delivering; a listener may add or remove
  std::map<int, Listener> listeners_;
  int next_id_ = 1;
};

}  // namespace sim
