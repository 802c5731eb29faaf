// Harness assertions: a broken expectation of a fuzz target is reported like
// a sanitizer finding (through the sanitizers' report channel, which libFuzzer
// keeps open even when it closes the target's standard error) and aborts, so
// libFuzzer saves the input.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>

namespace kvfuzz {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what) {
  char summary[512];
  std::snprintf(summary, sizeof summary, "fuzz check failed: %s (%s:%d)", what, file, line);
  __sanitizer_report_error_summary(summary);
  std::fprintf(stderr, "%s\n", summary);
  std::abort();
}

}  // namespace kvfuzz

#define KVFUZZ_CHECK(condition, what)                                   \
  do {                                                                  \
    if (!(condition)) ::kvfuzz::CheckFailed(__FILE__, __LINE__, what);  \
  } while (0)
