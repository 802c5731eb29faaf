// Listing of present device interfaces of one interface class (the
// counterpart of the device-setup interface's class enumeration).
#pragma once

#include <vector>

#include "platform/types.h"

namespace platform {

class DeviceListing {
 public:
  virtual ~DeviceListing() = default;
  // Appends the interface path of every present interface of `interface_class`
  // to `paths`, in the platform's enumeration order, exactly as the platform
  // reports it (case is not changed here). Returns false, with the last error
  // set and `paths` unchanged, when the set of interfaces of the class cannot
  // be obtained at all.
  virtual bool ListInterfaces(const Guid& interface_class,
                              std::vector<UnicodeString>* paths) = 0;
};

}  // namespace platform
