// Starting a companion program that is installed (or built) in the same
// directory as the running one. POSIX systems only.
#pragma once

#include <string>

namespace platform {

// Replaces the running process with the program `name` from the running
// program's own directory, with `argv` (null-terminated; argv[0] is
// replaced by the companion's path). Returns only when that failed, with
// what went wrong in `*error`.
void ExecProgramBeside(const char* name, char** argv, std::string* error);

}  // namespace platform
