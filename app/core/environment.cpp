/*
 * Reads one variable and returns a copy, so later environment changes cannot affect it.
 */
#include "app/core/environment.h"

#include <cstdlib>

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
