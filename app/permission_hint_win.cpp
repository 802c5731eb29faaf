// On Windows a device refuses a second opener: access is denied while
// another program holds it.
#include "app/language.h"
#include "app/status_model.h"

const char* PermissionHint() {
  return N_("Kein Zugriff – ein anderes Programm benutzt das Gerät. Das andere Programm beenden "
            "und das Gerät neu anschließen.");
}
