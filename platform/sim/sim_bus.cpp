/*
 * Keeps devices in slots and moves them between plugged and unplugged, by direct call, by clock
 * event or at a model's request. SetPlugged updates a slot's presence and then, for a device with
 * a bound interface, publishes the event. A restart is a chain of steps, OnRestart, LeaveNow and
 * ReturnNow, spaced by the clock; the slot's epoch voids steps that a manual plug or unplug has
 * overtaken. The recursive lock stays held while listeners run, so they can query the bus from the
 * same thread.
 */
#include "platform/sim/sim_bus.h"

#include <cstdio>
#include <utility>

#include "platform/strings.h"

namespace sim {
namespace {
const char16_t kPathPrefix[] = u"/Sim/USB/Port-";
}  // namespace

SimBus::SimBus(SimClock& clock) : clock_(clock) {}

SimBus::~SimBus() {
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) {
    // Models may outlive the bus (held by open handles): cut them loose.
    slot->model->SetRestartHandler(nullptr);
    // These callbacks capture the bus, so they must not stay in a model that lives on.
    slot->model->SetCostSink(nullptr);
    slot->model->SetTimeSource(nullptr);
    slot->model->SetTraceSink(nullptr);
    // Makes Alive() false for handles that still share this presence. No removal event is
    // published here.
    slot->presence->plugged.store(false);
  }
}

FirmwareModel& SimBus::Add(DeviceConfig config) {
  std::lock_guard lock(mutex_);
  // Counts from 1 and includes the new device: the third one gets the name "c" and the port "1-3"
  // if both are empty.
  const std::size_t position = slots_.size() + 1;
  if (config.name.empty()) {
    // Devices without a name are called a, b, c, ... then d27, d28, ...
    if (position <= 26) {
      config.name.push_back(static_cast<char>('a' + position - 1));
    } else {
      char text[32];
      std::snprintf(text, sizeof(text), "d%zu", position);
      config.name = text;
    }
  }
  if (config.port.empty()) config.port = "1-" + std::to_string(position);
  auto model = std::make_shared<FirmwareModel>(std::move(config));
  // Taken before the pointer is moved away; it stays valid because the slot keeps the model alive.
  FirmwareModel& firmware = *model;
  Add(std::move(model));
  return firmware;
}

DeviceModel& SimBus::Add(std::shared_ptr<DeviceModel> model) {
  std::lock_guard lock(mutex_);
  auto slot = std::make_unique<Slot>();
  slot->model = std::move(model);
  slot->firmware = dynamic_cast<FirmwareModel*>(slot->model.get());
  DeviceModel& added = *slot->model;
  const std::string name = added.name();
  added.SetTraceSink([this](const std::string& line) {
    // Trace lines have a lock of their own, so writing one does not need mutex_.
    std::lock_guard trace_lock(trace_mutex_);
    trace_.push_back(line);
  });
  // On virtual time a charge can run due bus events before it returns, so a device may leave in
  // the middle of its own transfer.
  added.SetCostSink([this](uint32_t ms) { clock_.Charge(ms); });
  added.SetTimeSource([this] { return clock_.ElapsedMs(); });
  added.SetRestartHandler([this, name] { OnRestart(name); });
  // Fills in the path now, so PathOf answers even before the first plug.
  Refresh(*slot);
  by_name_.emplace(name, slot.get());
  slots_.push_back(std::move(slot));
  return added;
}

SimBus::Slot* SimBus::FindSlot(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

void SimBus::Refresh(Slot& slot) {
  slot.profile = slot.model->profile();
  slot.path = kPathPrefix + platform::Widen(slot.profile.port);
  slot.lower_path = platform::LowerPath(slot.path);
}

BusEvent SimBus::EventFor(const Slot& slot, bool arrived) const {
  return {arrived, slot.model->name(), slot.profile.interface_class, slot.path};
}

void SimBus::SetPlugged(Slot& slot, bool plugged) {
  // The session must change before plugged turns true. In the other order, a handle opened in
  // session 1 could briefly pass Alive(1) after the device came back as session 2.
  if (plugged) slot.presence->session.fetch_add(1);
  slot.presence->plugged.store(plugged);
  // A device no class lists has no interface to arrive or leave.
  if (slot.profile.bound) events_->Publish(EventFor(slot, plugged));
}

void SimBus::Plug(const std::string& name) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  if (slot == nullptr) return;
  if (slot->presence->plugged.load()) return;  // a pending restart goes on
  // For example, a step scheduled under epoch 4 finds epoch 5 after this and does nothing.
  ++slot->epoch;  // a scheduled return of a restart no longer applies
  slot->restarting = false;
  // Power-on may change the profile, so it precedes Refresh, and both precede the arrival event,
  // which carries the slot's path and class.
  slot->model->PowerOn();
  Refresh(*slot);
  SetPlugged(*slot, true);
}

void SimBus::Unplug(const std::string& name) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  if (slot == nullptr) return;
  // Raised even when the device is already off the bus, so one that is away in a restart does not
  // return by itself.
  ++slot->epoch;
  slot->restarting = false;
  if (!slot->presence->plugged.load()) return;
  SetPlugged(*slot, false);
}

void SimBus::PlugAfter(const std::string& name, uint64_t ms) {
  // The device is looked up by name when the event runs, so it may be added after this call. The
  // clock must not run the event once the bus is gone.
  clock_.ScheduleAfter(ms, [this, name] { Plug(name); });
}

void SimBus::UnplugAfter(const std::string& name, uint64_t ms) {
  clock_.ScheduleAfter(ms, [this, name] { Unplug(name); });
}

// Only schedules the leave, so the device is still plugged when this returns. With leave_ms 100
// and return_ms 500, on virtual time it leaves 100 ms after the request and returns at 600 ms. A
// second request during that time is ignored.
void SimBus::OnRestart(const std::string& name) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  if (slot == nullptr) return;
  if (slot->restarting || slot->profile.never_leaves) return;
  slot->restarting = true;
  const uint64_t epoch = slot->epoch;
  clock_.ScheduleAfter(slot->profile.leave_ms,
                       [this, name, epoch] { LeaveNow(name, epoch, true); });
}

// Leaves at once and schedules only the return. Unlike OnRestart, it does not look at
// never_leaves.
void SimBus::PowerCycle(const std::string& name) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  if (slot == nullptr) return;
  if (slot->restarting) return;
  slot->restarting = true;
  LeaveNow(name, slot->epoch, true);
}

void SimBus::LeaveNow(const std::string& name, uint64_t epoch, bool trace) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  // A different epoch means that a manual plug or unplug came after this step was scheduled.
  if (slot == nullptr || slot->epoch != epoch) return;
  if (slot->presence->plugged.load()) {
    if (trace) slot->model->Leave();
    SetPlugged(*slot, false);
  }
  // restarting stays true here, so later restart requests are ignored until Plug or Unplug clears
  // it.
  if (slot->profile.never_returns) return;
  clock_.ScheduleAfter(slot->profile.return_ms,
                       [this, name, epoch] { ReturnNow(name, epoch); });
}

void SimBus::ReturnNow(const std::string& name, uint64_t epoch) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  if (slot == nullptr || slot->epoch != epoch) return;
  slot->restarting = false;
  // Comes before Refresh, which reads the profile that the model reports after its return.
  slot->model->Reenumerate();
  Refresh(*slot);  // it may come back on another port or under another class
  SetPlugged(*slot, true);
}

bool SimBus::IsPlugged(const std::string& name) const {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  return slot != nullptr && slot->presence->plugged.load();
}

FirmwareModel* SimBus::Find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  return slot ? slot->firmware : nullptr;
}

std::shared_ptr<DeviceModel> SimBus::Share(const std::string& name) const {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  return slot ? slot->model : nullptr;
}

std::shared_ptr<const DevicePresence> SimBus::Presence(const std::string& name) const {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  return slot ? slot->presence : nullptr;
}

UnicodeString SimBus::PathOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(name);
  return slot ? slot->path : UnicodeString();
}

std::optional<std::string> SimBus::NameOfPath(const UnicodeString& path) const {
  // Two devices may share a port (one replacing the other): the plugged one wins.
  const UnicodeString wanted = platform::LowerPath(path);
  std::lock_guard lock(mutex_);
  std::optional<std::string> found;
  for (const auto& slot : slots_) {
    if (slot->lower_path != wanted) continue;
    if (slot->presence->plugged.load()) return slot->model->name();
    // The fallback is the first added of the unplugged devices with this path; the search goes on
    // for a plugged one.
    if (!found) found = slot->model->name();
  }
  return found;
}

std::optional<SimBus::Attached> SimBus::PluggedAt(const UnicodeString& path) const {
  const UnicodeString wanted = platform::LowerPath(path);
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    if (slot->lower_path != wanted || !slot->presence->plugged.load()) continue;
    // Goes on rather than giving up, as a bound device may share the port.
    if (!slot->profile.bound) continue;  // no interface to open
    return Attached{slot->model->name(), slot->model, slot->presence,
                    slot->profile.interface_class};
  }
  return std::nullopt;
}

// Unlike PluggedAt, this also answers for a plugged device that is not bound.
std::optional<DeviceModel::Profile> SimBus::ProfileAt(const UnicodeString& path) const {
  const UnicodeString wanted = platform::LowerPath(path);
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    if (slot->lower_path == wanted && slot->presence->plugged.load()) return slot->profile;
  }
  return std::nullopt;
}

void SimBus::ListPaths(const platform::Guid& interface_class,
                       std::vector<UnicodeString>* paths) const {
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    if (!slot->presence->plugged.load() || !slot->profile.bound) continue;
    if (ClassGuid(slot->profile.interface_class) != interface_class) continue;
    paths->push_back(slot->path);
  }
}

void SimBus::ListPluggedPaths(std::vector<UnicodeString>* paths) const {
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    if (slot->presence->plugged.load()) paths->push_back(slot->path);
  }
}

std::vector<DeviceModel::Profile> SimBus::UnboundProfiles() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceModel::Profile> profiles;
  for (const auto& slot : slots_) {
    if (slot->presence->plugged.load() && !slot->profile.bound) profiles.push_back(slot->profile);
  }
  return profiles;
}

std::vector<std::string> SimBus::Names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(slots_.size());
  for (const auto& slot : slots_) names.push_back(slot->model->name());
  return names;
}

std::vector<std::string> SimBus::TakeTrace() {
  std::lock_guard lock(trace_mutex_);
  return std::exchange(trace_, {});
}

}  // namespace sim
