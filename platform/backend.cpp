/*
 * Keeps the process-wide backend pointer that Current() dereferences, and switches the clock along
 * with it.
 */
#include "platform/backend.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
Backend* g_backend = nullptr;
}  // namespace

Backend& Current() {
  if (!g_backend) {
    std::fprintf(stderr, "kvr7: no platform backend installed\n");
    std::abort();
  }
  return *g_backend;
}

void Install(Backend* backend) {
  g_backend = backend;
  // Null has no Clock() to ask; passing null on restores the real clock.
  SetClock(backend != nullptr ? backend->Clock() : nullptr);
}

bool IsInstalled() { return g_backend != nullptr; }

}  // namespace platform
