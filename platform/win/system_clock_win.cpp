/*
 * Reads the system's millisecond tick count, which wraps after about 49.7 days.
 */
#include "platform/system_clock.h"

#include <windows.h>

namespace platform::system_clock {

uint32_t TickCount() { return ::GetTickCount(); }

}  // namespace platform::system_clock
