/*
 * Ties the Windows backend to the simulated bus's clock: due bus events run first, then the
 * notification window is pumped.
 */
#include "platform/win/emulated/emulated_win_backend.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace platform::win::emulated {

EmulatedWinBackend::EmulatedWinBackend(sim::SimBus& bus)
    : EmulatedWindowsHolder(bus), WinBackend(sim::kFamilyVendorId), bus_(bus) {}

std::optional<uint32_t> EmulatedWinBackend::PumpDueInMs() const {
  if (bus_.clock().mode() != sim::SimClock::RealTime) return std::nullopt;
  const std::optional<uint64_t> due = bus_.clock().NextDueInMs();
  if (!due) return std::nullopt;
  // Capped at 2147483647, so a far-off event still fits the 32-bit result.
  return static_cast<uint32_t>(std::min<uint64_t>(*due, std::numeric_limits<int32_t>::max()));
}

void EmulatedWinBackend::PumpNotifications() {
  bus_.clock().RunDue();
  WinBackend::PumpNotifications();
}

}  // namespace platform::win::emulated
