/*
 * Decides from the facts the system records whether a device is the one selected by port or
 * serial. Filter wraps Matches for the core and asks FactsOf anew for each path.
 */
#include "app/cli/device_selection.h"

#include "platform/backend.h"
#include "platform/strings.h"

bool DeviceSelection::Matches(const UnicodeString& path,
                              const platform::DeviceListing::DeviceFacts& facts) const {
  if (port && *port != facts.port &&
      platform::LowerPath(platform::Widen(*port)) != platform::LowerPath(path)) {
    return false;
  }
  if (serial && (facts.serial.empty() || *serial != facts.serial)) return false;
  return true;
}

UpdaterCore::DeviceFilter DeviceSelection::Filter() const {
  if (Any()) return {};
  // The lambda holds a copy, so the filter stays valid after this selection is gone.
  return [selection = *this](const UnicodeString& path) {
    return selection.Matches(path, FactsOf(path));
  };
}

platform::DeviceListing::DeviceFacts FactsOf(const UnicodeString& path) {
  return platform::Current().Listing().Describe(path);
}
