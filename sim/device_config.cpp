/*
 * Formats versions and maps interface classes to GUIDs, handing out references to constants that
 * live for the whole run.
 */
#include "sim/device_config.h"

namespace sim {

// Parts are not padded: {2, 1, 400} gives "2.1.400". The uint8_t parts print as numbers because
// std::to_string takes them as int.
std::string Version::ToString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

namespace {
// {EE4627CD-4D77-4942-B2E3-3591AC785DCE}
constexpr platform::Guid kLegacy{0xEE4627CD, 0x4D77, 0x4942,
                                 {0xB2, 0xE3, 0x35, 0x91, 0xAC, 0x78, 0x5D, 0xCE}};
// {3F005F44-59A9-4B94-B02C-D4CD4C3884CD}
constexpr platform::Guid kWinUsb{0x3F005F44, 0x59A9, 0x4B94,
                                 {0xB0, 0x2C, 0xD4, 0xCD, 0x4C, 0x38, 0x84, 0xCD}};
// {E6F58981-F041-11D6-B62B-0030AB1D8215}
constexpr platform::Guid kAltLegacy{0xE6F58981, 0xF041, 0x11D6,
                                    {0xB6, 0x2B, 0x00, 0x30, 0xAB, 0x1D, 0x82, 0x15}};
}  // namespace

const platform::Guid& LegacyInterfaceClassGuid() { return kLegacy; }
const platform::Guid& WinUsbInterfaceClassGuid() { return kWinUsb; }
const platform::Guid& AltLegacyInterfaceClassGuid() { return kAltLegacy; }

const platform::Guid& ClassGuid(InterfaceClass interface_class) {
  switch (interface_class) {
    case InterfaceClass::kLegacy: return kLegacy;
    case InterfaceClass::kAltLegacy: return kAltLegacy;
    // Falls to the return after the switch, which also serves a value outside the enumeration.
    case InterfaceClass::kWinUsb: break;
  }
  return kWinUsb;
}

// Defined by exclusion, so kAltLegacy counts as legacy too.
bool IsLegacyClass(InterfaceClass interface_class) {
  return interface_class != InterfaceClass::kWinUsb;
}

}  // namespace sim
