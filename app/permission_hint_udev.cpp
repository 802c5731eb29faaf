// Where devices are reached through udev and libusb: access to a device node
// comes from the udev rules, which give it to the user at the seat, and
// the rules' class property is what makes a device of the family findable.
#include "app/status_model.h"

#include "platform/strings.h"

const char* PermissionHint() {
  return "Kein Zugriff – die udev-Regeln 70-kvr7.rules fehlen, oder Sie sind nicht der "
         "Benutzer am Platz. Regeln installieren, „sudo udevadm control --reload“, Gerät neu "
         "anschließen.";
}

UnicodeString UnreachableHint(const platform::DeviceListing::UnreachableDevice& device) {
  using Cause = platform::DeviceListing::UnreachableDevice::Cause;
  std::string text = "Ein Kalvoro-Gerät";
  if (!device.port.empty()) text += " an Port " + device.port;
  if (device.cause == Cause::kOtherDriver) {
    text += " ist vom Treiber „" + device.driver +
            "“ belegt. Den Treiber vom Gerät lösen oder das Programm, das ihn benutzt, beenden, "
            "dann das Gerät neu anschließen.";
  } else {
    text += " ist angeschlossen, aber nicht erreichbar: die udev-Regeln 70-kvr7.rules fehlen "
            "oder passen nicht zum Gerät. Regeln installieren, „sudo udevadm control --reload“, "
            "Gerät neu anschließen.";
  }
  return platform::Widen(text);
}
