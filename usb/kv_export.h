// Symbol visibility of libkvusb. The library exports its public classes by
// name; marking them keeps them exported even if the build later hides
// everything else by default. KVUSB_API comes from the header the build
// generates for the compiler and library type at hand: default visibility
// for the shared library on Linux, dllexport/dllimport for a Windows DLL,
// nothing for a static library.
#pragma once

#include "usb/kvusb_export.h"
