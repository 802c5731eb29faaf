// Log texts the window tests look for, as the user reads them.
#pragma once

#include <string>

namespace text {
// The tests compare whole log lines with these, so a single changed letter or full stop makes them
// fail. Being inline, each constant is one object shared by the files that include it.
inline const std::string kNoDevice = "Es wurde kein Gerät gefunden.";
inline const std::string kOneDevice = "Es wurde ein Gerät gefunden.";
inline std::string SeveralDevices(int n) {
  return "Es wurden " + std::to_string(n) +
         " Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.";
}
inline const std::string kSearchFailed = "Fehler beim Suchen nach Geräten.";
inline const std::string kTypeUnknown = "Gerätetyp lässt sich nicht feststellen.";
inline const std::string kForeign = "Gerät ist nicht vom Typ Kalvoro R7.";
inline const std::string kOpenFailed = "Kommunikation mit Gerät ist fehlgeschlagen.";
inline const std::string kConnected = "Mit Gerät verbunden.";
// The default date belongs to firmware 2.1.400 of the simulated devices; for 2.2.512 the tests
// pass "05.09.2024". The line ends without a full stop.
inline std::string Version(const std::string& version, const std::string& date = "12.03.2023") {
  return "Gerät enthält Firmware Version " + version + " vom " + date;
}
inline const std::string kNotRequired = "Ein Update ist nicht erforderlich.";
inline const std::string kSuitable = "Das Update ist für das Gerät geeignet.";
inline const std::string kUnsuitable = "Das Update ist für das Gerät ungeeignet.";
inline const std::string kNoProcedure = "Unbekannter Gerätetyp: Update ist nicht möglich.";
inline const std::string kNotTheNewFirmware =
    "Update fehlgeschlagen: Gerät meldet nicht die neue Firmware.";
// One log line, joined from adjacent literals. After a successful update it is the last line,
// right below the new version's.
inline const std::string kNextDevice =
    "Wenn Sie weitere Kalvoro aktualisieren wollen, dann können Sie jetzt den nächsten "
    "anschließen.";
}  // namespace text
