/*
 * Maps check results to fixed words and to a yes-or-no answer, formats firmware versions, and
 * holds the process's one observer in a plain global that has no lock.
 */
#include "app/core/updater_outcome.h"

namespace {

UpdaterOutcomeObserver* g_observer = nullptr;

}  // namespace

const char* CheckResultName(CheckResult result) {
  switch (result) {
    case CheckResult::kSearchFailed:
      return "search-failed";
    case CheckResult::kNoDevice:
      return "no-device";
    case CheckResult::kSeveralDevices:
      return "several-devices";
    case CheckResult::kTypeUnknown:
      return "type-unknown";
    case CheckResult::kForeignProduct:
      return "foreign-device";
    case CheckResult::kOpenFailed:
      return "open-failed";
    case CheckResult::kNotRequired:
      return "not-required";
    case CheckResult::kSuitable:
      return "suitable";
    case CheckResult::kUnsuitable:
      return "unsuitable";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "unknown";
}

bool CheckFoundOneDevice(CheckResult result) {
  switch (result) {
    case CheckResult::kSearchFailed:
    case CheckResult::kNoDevice:
    case CheckResult::kSeveralDevices:
      return false;
    // A new enumerator lands here and counts as one device unless it is listed above.
    default:
      return true;
  }
}

std::string FirmwareVersion::Text() const {
  if (!known) return std::string();
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

void SetUpdaterOutcomeObserver(UpdaterOutcomeObserver* observer) { g_observer = observer; }

UpdaterOutcomeObserver* CurrentUpdaterOutcomeObserver() { return g_observer; }
