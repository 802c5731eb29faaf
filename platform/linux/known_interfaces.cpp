/*
 * Maps interface paths to their class under one mutex; paths are compared exactly, so callers must
 * pass them already in lower case.
 */
#include "platform/linux/known_interfaces.h"

namespace platform {

void KnownInterfaces::Remember(const std::string& path,
                               const Guid& interface_class) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Remembering a path again replaces its class.
  classes_[path] = interface_class;
}

std::optional<Guid> KnownInterfaces::Forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = classes_.find(path);
  if (it == classes_.end()) return std::nullopt;
  // Copied first, because erase invalidates the iterator.
  Guid found = it->second;
  classes_.erase(it);
  return found;
}

std::optional<Guid> KnownInterfaces::Find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = classes_.find(path);
  if (it == classes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
