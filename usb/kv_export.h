// Symbol visibility of libkvusb. The library exports its public classes by
// name; marking them keeps them exported even if the build later hides
// everything else by default.
#pragma once

#define KVUSB_API __attribute__((visibility("default")))
