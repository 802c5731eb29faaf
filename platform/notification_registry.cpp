/*
 * Keeps the registrations in a list behind a mutex and turns one device arrival or removal into
 * one queued message per matching registration. Add hands out a handle, Remove takes it back, and
 * PostToClass collects the targets under the lock, then posts with the lock released.
 */
#include "platform/notification_registry.h"

#include <algorithm>

#include "platform/message_queue.h"

namespace platform {

NotificationHandle NotificationRegistry::Add(MessageTarget* target, const Guid& interface_class,
                                             void* system_handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_.push_back(
      std::make_unique<Registration>(Registration{target, interface_class, system_handle}));
  // The handle is the address of the heap object, which stays put when the vector grows or other
  // registrations go; it is good until Remove erases it.
  return registrations_.back().get();
}

bool NotificationRegistry::Remove(NotificationHandle handle, void** system_handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The handle is only compared, not dereferenced, so a null or already removed one is simply not
  // found.
  auto it = std::find_if(
      registrations_.begin(), registrations_.end(),
      [handle](const std::unique_ptr<Registration>& r) { return r.get() == handle; });
  if (it == registrations_.end()) return false;
  if (system_handle != nullptr) *system_handle = (*it)->system_handle;
  registrations_.erase(it);
  return true;
}

int NotificationRegistry::PostToClass(const Guid& interface_class, uintptr_t event,
                                      const UnicodeString& name) {
  std::vector<MessageTarget*> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A target registered twice for the class is collected twice and gets two messages.
    for (const auto& r : registrations_)
      if (r->interface_class == interface_class) targets.push_back(r->target);
  }
  DevBroadcast record;
  record.devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record.classguid = interface_class;
  record.name = name;
  TMessage message;
  message.Msg = WM_DEVICECHANGE;
  message.WParam = event;
  message.LParam = &record;
  // Post copies the record each time, so pointing every message at this one local is enough.
  for (MessageTarget* target : targets) MessageQueue::Instance().Post(target, message);
  return static_cast<int>(targets.size());
}

std::vector<Guid> NotificationRegistry::Classes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Guid> classes;
  for (const auto& r : registrations_)
    if (std::find(classes.begin(), classes.end(), r->interface_class) == classes.end())
      classes.push_back(r->interface_class);
  return classes;
}

std::vector<void*> NotificationRegistry::SystemHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<void*> handles;
  for (const auto& r : registrations_) handles.push_back(r->system_handle);
  return handles;
}

size_t NotificationRegistry::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_.size();
}

}  // namespace platform
