// The simulated USB bus: named devices on ports, plugged and unplugged by
// tests and scenarios, and re-enumerating on their own after a restart
// request (leave `leave_ms` later, return `return_ms` after leaving). Every
// arrival and removal is published to the bus's listeners. Any DeviceModel
// can sit on the bus; the family's FirmwareModel is built from a
// DeviceConfig.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sim/bus_event_hub.h"
#include "platform/sim/sim_clock.h"
#include "platform/types.h"
#include "sim/device_config.h"
#include "sim/device_model.h"
#include "sim/firmware_model.h"

namespace sim {

// Presence of one device, readable from any thread: a handle opened in one
// session stays dead once the device has left, even after it returns.
struct DevicePresence {
  std::atomic<bool> plugged{false};
  std::atomic<uint64_t> session{0};
  bool Alive(uint64_t opened_session) const {
    return plugged.load() && session.load() == opened_session;
  }
};

class SimBus {
 public:
  // A plugged device as a driver face opens it.
  struct Attached {
    std::string name;
    std::shared_ptr<DeviceModel> model;
    std::shared_ptr<const DevicePresence> presence;
    InterfaceClass interface_class = InterfaceClass::kWinUsb;
  };

  explicit SimBus(SimClock& clock);
  ~SimBus();
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  // Defines a device of the family (not yet plugged). An empty name becomes
  // "a", "b", …; an empty port "1-<n>" with n its position.
  FirmwareModel& Add(DeviceConfig config);
  // Defines a device of any model (not yet plugged), on the port its profile
  // names. Names are unique on the bus: a later device of the same name is
  // never found by it.
  DeviceModel& Add(std::shared_ptr<DeviceModel> model);
  void Plug(const std::string& name);
  void Unplug(const std::string& name);
  void PlugAfter(const std::string& name, uint64_t ms);
  void UnplugAfter(const std::string& name, uint64_t ms);
  // The device drops off the bus now and returns after its return_ms, with
  // its state reset (what a power cycle does).
  void PowerCycle(const std::string& name);

  bool IsPlugged(const std::string& name) const;
  // The family's firmware model of that name; nullptr when there is no such
  // device or it is of another model.
  FirmwareModel* Find(const std::string& name) const;
  std::shared_ptr<DeviceModel> Share(const std::string& name) const;
  std::shared_ptr<const DevicePresence> Presence(const std::string& name) const;
  // The interface path: port based, with upper-case letters.
  UnicodeString PathOf(const std::string& name) const;
  // The device whose path equals `path` ignoring case, if any.
  std::optional<std::string> NameOfPath(const UnicodeString& path) const;
  // The plugged device whose path equals `path` ignoring case, if any.
  std::optional<Attached> PluggedAt(const UnicodeString& path) const;
  // Port and serial number of the plugged device at `path` as its last
  // power-on or return reported them; nothing when none is plugged there.
  std::optional<DeviceModel::Profile> ProfileAt(const UnicodeString& path) const;
  // Appends the paths of the plugged devices found under `interface_class`,
  // in the order the devices were added: one pass under one lock.
  void ListPaths(const platform::Guid& interface_class, std::vector<UnicodeString>* paths) const;
  // Appends the paths of every plugged device, listed under a class or not,
  // in the order the devices were added (what the system's USB enumerator
  // shows).
  void ListPluggedPaths(std::vector<UnicodeString>* paths) const;
  // The profiles of the plugged devices no class lists (bound to no driver
  // of the family), in the order the devices were added.
  std::vector<DeviceModel::Profile> UnboundProfiles() const;
  std::vector<std::string> Names() const;  // in the order they were added

  // Trace lines of every device since the last call.
  std::vector<std::string> TakeTrace();

  SimClock& clock() { return clock_; }
  std::shared_ptr<BusEventHub> events() { return events_; }

 private:
  struct Slot {
    std::shared_ptr<DeviceModel> model;
    FirmwareModel* firmware = nullptr;  // the same model, when it is of the family
    std::shared_ptr<DevicePresence> presence = std::make_shared<DevicePresence>();
    // What the model reported at its last power-on or return (it changes
    // only then), and the paths that follow from it.
    DeviceModel::Profile profile;
    UnicodeString path;
    UnicodeString lower_path;
    uint64_t epoch = 0;        // changes on every manual plug or unplug
    bool restarting = false;   // a leave is scheduled or the device is away
  };

  // The caller holds mutex_.
  Slot* FindSlot(const std::string& name) const;
  void Refresh(Slot& slot);
  void OnRestart(const std::string& name);
  void LeaveNow(const std::string& name, uint64_t epoch, bool trace);
  void ReturnNow(const std::string& name, uint64_t epoch);
  void SetPlugged(Slot& slot, bool plugged);
  BusEvent EventFor(const Slot& slot, bool arrived) const;

  SimClock& clock_;
  std::shared_ptr<BusEventHub> events_ = std::make_shared<BusEventHub>();
  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unordered_map<std::string, Slot*> by_name_;  // the first device of each name
  std::mutex trace_mutex_;
  std::vector<std::string> trace_;
};

}  // namespace sim
