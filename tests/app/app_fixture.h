// Fixture of the window tests: a simulated bus on virtual time with the
// simulated backend installed, the main window on Qt's offscreen platform,
// and message boxes recorded instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/updater_form.h"
#include "platform/sim/sim_environment.h"
#include "sim/device_config.h"

class AppTest : public ::testing::Test {
 public:
  // A device described by the keys of a scenario file's device entry, e.g.
  // R"({"class": "legacy", "firmware": "2.2.512"})".
  static sim::DeviceConfig Device(const std::string& name, const std::string& json = "{}");

 protected:
  AppTest();
  ~AppTest() override;

  // Defines and plugs the device.
  sim::FirmwareModel& Plug(const std::string& name, const std::string& json = "{}");

  // Creates the main window; its construction runs the first check.
  void Start();
  // The top-level loop's turn: dispatches the queued platform messages.
  void DeliverMessages();
  // Clicks "Neue Firmware laden" as a user would.
  void ClickUpdate();

  std::vector<std::string> Log() const;
  std::vector<std::string> ReleaseNote() const;
  bool ButtonEnabled() const;
  bool HasDevice() const { return form_ && form_->HasDevice(); }
  std::vector<std::string> TakeBoxes();
  // The device-side trace lines since the last call ("@ a out 0xd5 ...").
  std::vector<std::string> TakeTrace();

  std::unique_ptr<sim::SimEnvironment> env_;
  std::unique_ptr<TForm1> form_;
  std::vector<std::string> boxes_;
};

// Log texts the tests look for.
namespace text {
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
inline std::string Version(const std::string& version, const std::string& date = "12.03.2023") {
  return "Gerät enthält Firmware Version " + version + " vom " + date;
}
inline const std::string kNotRequired = "Ein Update ist nicht erforderlich.";
inline const std::string kSuitable = "Das Update ist für das Gerät geeignet.";
inline const std::string kUnsuitable = "Das Update ist für das Gerät ungeeignet.";
inline const std::string kNoProcedure = "Unbekannter Gerätetyp: Update ist nicht möglich.";
inline const std::string kNextDevice =
    "Wenn Sie weitere Kalvoro aktualisieren wollen, dann können Sie jetzt den nächsten "
    "anschließen.";
}  // namespace text
