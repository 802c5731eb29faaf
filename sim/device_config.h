// Everything that describes one simulated device of the family: what it
// reports, how its driver binds it, and the faults it carries. Defaults are
// those of a scenario file's device entry with no keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "sim/request_fault.h"

namespace sim {

// The interface class the device is found under (which driver serves it).
enum class InterfaceClass { kLegacy, kWinUsb, kAltLegacy };

enum class ProgramState { kApplication, kLoader };

// A version major.minor.build as firmware and drivers report it.
struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t build = 0;

  std::string ToString() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// The vendor ID of the simulated family's devices (what the family's real
// devices carry is the build's KVR7_USB_VENDOR_ID).
constexpr uint16_t kFamilyVendorId = 0x4B56;

struct DeviceConfig;
// A partial configuration applied on top of a device's configuration when it
// next comes back after a restart (scenario key `returns_as`).
using ConfigPatch = std::function<void(DeviceConfig&)>;

struct DeviceConfig {
  std::string name;  // used in trace lines; the bus assigns one when empty
  InterfaceClass interface_class = InterfaceClass::kWinUsb;
  std::string port;  // the bus assigns "1-<n>" when empty
  // The USB serial number the system records for the device; empty: the
  // device has none, and it is told apart by its port only.
  std::string serial;
  // False: the device is on the bus but no driver of the family's interface
  // classes serves it (no driver installed, or another one took it), so no
  // class lists it; the system names `foreign_driver` as its driver, or none
  // when empty.
  bool bound = true;
  std::string foreign_driver;
  uint16_t id_vendor = kFamilyVendorId;
  uint16_t id_product = 3;
  uint16_t bcd_device = 0x0100;
  Version firmware{2, 1, 400};
  std::string date = "12.03.2023";
  std::optional<std::string> text;  // default "KVR7 " + firmware
  uint8_t board_revision = 6;
  std::optional<uint32_t> board_revision_value;  // default board_revision
  uint32_t transfer_mode_value = 1;
  uint16_t max_packet_size = 512;
  Version driver_version{3, 0, 100};
  ProgramState program_state = ProgramState::kApplication;
  uint32_t leave_ms = 300;
  uint32_t return_ms = 1500;
  bool never_leaves = false;
  bool never_returns = false;
  ConfigPatch returns_as;  // empty = none
  std::optional<std::pair<uint32_t, uint32_t>> check_values;
  std::optional<uint32_t> bulk_accept;       // most bytes taken per bulk OUT transfer
  std::optional<uint32_t> bulk_stall_after;  // bytes of one update after which OUT takes 0
  std::vector<RequestFault> faults;
  bool iso_alt_setting = true;  // alternate setting 1 with an isochronous endpoint

  std::string Text() const { return text ? *text : "KVR7 " + firmware.ToString(); }
  uint32_t BoardRevisionValue() const {
    return board_revision_value ? *board_revision_value : board_revision;
  }
};

// The device-interface class GUIDs the family is found under.
const platform::Guid& LegacyInterfaceClassGuid();
const platform::Guid& WinUsbInterfaceClassGuid();
const platform::Guid& AltLegacyInterfaceClassGuid();
const platform::Guid& ClassGuid(InterfaceClass interface_class);
bool IsLegacyClass(InterfaceClass interface_class);

}  // namespace sim
