// The device-interface classes the updater serves. Devices are listed and
// notifications registered per class, always in this order: legacy, generic
// (WinUSB), alternative legacy.
#pragma once

#include "platform/types.h"

// Served by the legacy vendor kernel driver (driver kind 0).
inline constexpr platform::Guid LegacyInterfaceClass{
    0xEE4627CD, 0x4D77, 0x4942, {0xB2, 0xE3, 0x35, 0x91, 0xAC, 0x78, 0x5D, 0xCE}};
// Served by the generic WinUSB driver (driver kind 1).
inline constexpr platform::Guid WinUsbInterfaceClass{
    0x3F005F44, 0x59A9, 0x4B94, {0xB0, 0x2C, 0xD4, 0xCD, 0x4C, 0x38, 0x84, 0xCD}};
// Treated exactly like the legacy class (driver kind 0).
inline constexpr platform::Guid AltLegacyInterfaceClass{
    0xE6F58981, 0xF041, 0x11D6, {0xB6, 0x2B, 0x00, 0x30, 0xAB, 0x1D, 0x82, 0x15}};

// Driver kinds that go with each path. Only kDriverKindWinUsb selects the
// generic driver; every other value means the legacy driver.
constexpr int kDriverKindLegacy = 0;
constexpr int kDriverKindWinUsb = 1;
