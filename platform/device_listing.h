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

  // A pass: the listings made while one is open may share one reading of
  // the system's devices, taken by the first of them and dropped when the
  // pass ends, so listings of several classes cost one reading. Passes nest
  // (the outermost one counts). Open one only through ListingPass, and only
  // across listings with nothing between them that lets a device change be
  // seen (no message dispatch): what a pass read is not read again. A
  // listing that reads the system every time ignores passes.
  virtual void BeginPass() {}
  virtual void EndPass() {}
};

// The listings of `listing` made during this object's life form one pass.
class ListingPass {
 public:
  explicit ListingPass(DeviceListing& listing) : listing_(listing) { listing_.BeginPass(); }
  ~ListingPass() { listing_.EndPass(); }
  ListingPass(const ListingPass&) = delete;
  ListingPass& operator=(const ListingPass&) = delete;

 private:
  DeviceListing& listing_;
};

}  // namespace platform
