// Listing of present device interfaces of one interface class (the
// counterpart of the device-setup interface's class enumeration).
#pragma once

#include <string>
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

  // What the system itself records of the device behind a listed interface
  // path: never a request to the device, so it may be asked while another
  // program uses the device. Empty fields are not known to the system.
  struct DeviceFacts {
    // The port as the system names it ("1-2"): what a user types to pick
    // this device among several.
    std::string port;
    // The device's serial number as the system keeps it (on Windows the
    // device instance ID). Devices without one are told apart by port only.
    std::string serial;
  };
  // `path` as ListInterfaces reported it, in any case. A backend that
  // records nothing of its devices keeps this default.
  virtual DeviceFacts Describe(const UnicodeString& /*path*/) { return {}; }

  // A device of the family the system shows, which no interface class of
  // the family lists: the check cannot reach it, and the user should learn
  // why rather than read "not found".
  struct UnreachableDevice {
    enum class Cause {
      kNoDriver,     // no driver serves it (Linux: the udev rules gave it no class)
      kOtherDriver,  // another driver serves it (`driver` names it)
    };
    Cause cause = Cause::kNoDriver;
    std::string port;    // as Describe names ports; may be empty
    std::string driver;  // kOtherDriver: the driver (service) the system names
  };
  // `searched`: the classes the check listed (and found nothing in). Never a
  // request to a device: what the system records. A backend that does not
  // know the family's vendor ID, or cannot see devices outside the
  // classes, finds none.
  virtual std::vector<UnreachableDevice> ListUnreachable(const std::vector<Guid>& /*searched*/) {
    return {};
  }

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
