// Where devices are reached through udev and libusb: access to a device node
// comes from the udev rules, which give it to the user at the seat, and
// the rules' class property is what makes a device of the family findable.
#include "app/core/language.h"
#include "app/core/status_model.h"

#include "platform/strings.h"

const char* PermissionHint() {
  return N_("Kein Zugriff – die udev-Regeln 70-kvr7.rules fehlen, oder Sie sind nicht der "
            "Benutzer am Platz. Regeln installieren, „sudo udevadm control --reload“, Gerät neu "
            "anschließen.");
}

UnicodeString UnreachableHint(const platform::DeviceListing::UnreachableDevice& device) {
  using Cause = platform::DeviceListing::UnreachableDevice::Cause;
  const std::string port = device.port.empty() ? "?" : device.port;
  if (device.cause == Cause::kOtherDriver) {
    return platform::Widen(TrF(
        "Ein Kalvoro-Gerät an Port %s ist vom Treiber „%s“ belegt. Den Treiber vom Gerät lösen "
        "oder das Programm, das ihn benutzt, beenden, dann das Gerät neu anschließen.",
        {port, device.driver}));
  }
  return platform::Widen(TrF(
      "Ein Kalvoro-Gerät an Port %s ist angeschlossen, aber nicht erreichbar: die udev-Regeln "
      "70-kvr7.rules fehlen oder passen nicht zum Gerät. Regeln installieren, „sudo udevadm "
      "control --reload“, Gerät neu anschließen.",
      {port}));
}
