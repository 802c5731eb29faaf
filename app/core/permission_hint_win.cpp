// On Windows a device refuses a second opener: access is denied while
// another program holds it. A device of the family is found only through
// the interface class its driver registers: WinUSB's (given by the device's
// Microsoft OS descriptors or an INF that includes winusb.inf) or the
// vendor's driver's.
#include "app/core/language.h"
#include "app/core/status_model.h"

#include "platform/strings.h"

const char* PermissionHint() {
  return N_("Kein Zugriff – ein anderes Programm benutzt das Gerät. Das andere Programm beenden "
            "und das Gerät neu anschließen.");
}

UnicodeString UnreachableHint(const platform::DeviceListing::UnreachableDevice& device) {
  using Cause = platform::DeviceListing::UnreachableDevice::Cause;
  const std::string port = device.port.empty() ? "?" : device.port;
  std::string driver = device.driver;
  for (char& c : driver) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (device.cause == Cause::kOtherDriver && driver == "winusb") {
    // WinUSB without the family's interface GUID: an INF or descriptors that
    // name no or another DeviceInterfaceGUIDs value.
    return platform::Widen(TrF(
        "Ein Kalvoro-Gerät an %s ist an WinUSB gebunden, aber ohne die Geräteschnittstelle der "
        "Familie. Das Gerät mit einer INF binden, die die DeviceInterfaceGUIDs der Familie "
        "einträgt.",
        {port}));
  }
  if (device.cause == Cause::kOtherDriver) {
    return platform::Widen(TrF(
        "Ein Kalvoro-Gerät an %s ist an den Treiber „%s“ gebunden, nicht an WinUSB oder den "
        "Treiber des Herstellers. Im Geräte-Manager den Treiber des Geräts auf WinUSB oder den "
        "des Herstellers ändern.",
        {port, device.driver}));
  }
  return platform::Widen(TrF(
      "Ein Kalvoro-Gerät an %s ist an keinen Treiber gebunden. Das Gerät an WinUSB binden oder "
      "den Treiber des Herstellers installieren, dann das Gerät neu anschließen.",
      {port}));
}
