#include "platform/system_clock.h"

#include <windows.h>

namespace platform::system_clock {

namespace {

// FILETIME counts 100-ns intervals since 1601-01-01.
constexpr double kFileTimeUnitsPerDay = 864000000000.0;
// Days between 1601-01-01 and 1899-12-30.
constexpr double kFileTimeEpochToDateTimeEpochDays = 109205.0;

}  // namespace

double LocalNowInDays() {
  // The local time as the system shows it (zone and daylight saving
  // applied), read as one value and converted without another zone lookup.
  SYSTEMTIME local;
  ::GetLocalTime(&local);
  FILETIME as_file_time;
  if (!::SystemTimeToFileTime(&local, &as_file_time)) return 0.0;
  ULARGE_INTEGER units;
  units.LowPart = as_file_time.dwLowDateTime;
  units.HighPart = as_file_time.dwHighDateTime;
  return static_cast<double>(units.QuadPart) / kFileTimeUnitsPerDay -
         kFileTimeEpochToDateTimeEpochDays;
}

uint32_t TickCount() { return ::GetTickCount(); }

}  // namespace platform::system_clock
