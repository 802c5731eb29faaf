// Fixture of the Qt window's tests: a simulated bus on virtual time with the
// simulated backend installed, the main window on Qt's offscreen platform,
// and message boxes recorded instead of shown. The window's logic is tested
// on the core (core_fixture.h); these tests cover what is Qt's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/qt/updater_form.h"
#include "log_texts.h"
#include "platform/sim/sim_environment.h"
#include "sim/device_config.h"

class AppTest : public ::testing::Test {
 public:
  // A device described by the keys of a scenario file's device entry.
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

  // The lines the log's text box shows, and the core's line list.
  std::vector<std::string> ShownLog() const;
  std::vector<std::string> CoreLog() const;
  std::vector<std::string> ReleaseNote() const;
  bool ButtonEnabled() const;

  std::unique_ptr<sim::SimEnvironment> env_;
  std::unique_ptr<TForm1> form_;
  std::vector<std::string> boxes_;
};
