// On Windows a device refuses a second opener: access is denied while
// another program holds it.
#include "app/status_model.h"

const char* PermissionHint() {
  return "Kein Zugriff auf das Gerät: ein anderes Programm benutzt es. Das andere Programm "
         "beenden und das Gerät neu anschließen.";
}
