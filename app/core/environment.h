// The process environment, looked up in one place so the front ends stay
// free of system calls that differ between platforms.
#pragma once

#include <optional>
#include <string>

// The variable's value; nothing when it is not set or is empty.
std::optional<std::string> EnvironmentVariable(const char* name);
