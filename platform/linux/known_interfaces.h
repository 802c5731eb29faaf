// The interface class of every device interface the backend has seen, by
// lower-case path. A removal event no longer tells reliably which class the
// device was bound to, so the class is remembered when the device is listed
// or arrives, and looked up (and forgotten) when it leaves.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/types.h"

namespace platform {

class KnownInterfaces {
 public:
  // `path` is the lower-case interface path.
  void Remember(const std::string& path, const Guid& interface_class);
  // The class remembered for `path`, which is forgotten.
  std::optional<Guid> Forget(const std::string& path);
  std::optional<Guid> Find(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Guid> classes_;
};

}  // namespace platform
