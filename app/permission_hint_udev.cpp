// Where devices are reached through udev and libusb: access to a device node
// comes from the udev rules, which give it to the user at the seat.
#include "app/language.h"
#include "app/status_model.h"

const char* PermissionHint() {
  return N_("Kein Zugriff – die udev-Regeln 70-kvr7.rules fehlen, oder Sie sind nicht der "
            "Benutzer am Platz. Regeln installieren, „sudo udevadm control --reload“, Gerät neu "
            "anschließen.");
}
