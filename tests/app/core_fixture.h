// Fixture of the tests of the window's logic: a simulated bus on virtual
// time with the simulated backend installed, the updater core on a
// recording view, and message boxes recorded instead of shown. No window
// toolkit is involved.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/recording_view.h"
#include "app/core/updater_core.h"
#include "log_texts.h"
#include "platform/sim/sim_environment.h"
#include "sim/device_config.h"

class CoreTest : public ::testing::Test {
 public:
  // A device described by the keys of a scenario file's device entry, e.g.
  // R"({"class": "legacy", "firmware": "2.2.512"})".
  static sim::DeviceConfig Device(const std::string& name, const std::string& json = "{}");

 protected:
  CoreTest();
  ~CoreTest() override;

  // Defines and plugs the device.
  sim::FirmwareModel& Plug(const std::string& name, const std::string& json = "{}");

  // Creates the core; its construction runs the first check.
  void Start();
  // The top-level loop's turn: dispatches the queued platform messages.
  void DeliverMessages();
  // Clicks "Neue Firmware laden" as a user would: nothing while disabled.
  void ClickUpdate();

  // The core's log. Every call also checks that the view was told each
  // change of it.
  std::vector<std::string> Log() const;
  bool ButtonEnabled() const { return view_.update_enabled; }
  bool HasDevice() const { return core_ && core_->HasDevice(); }
  std::vector<std::string> TakeBoxes();
  // The device-side trace lines since the last call ("@ a out 0xd5 ...").
  std::vector<std::string> TakeTrace();

  std::unique_ptr<sim::SimEnvironment> env_;
  RecordingView view_;
  std::unique_ptr<UpdaterCore> core_;
  std::vector<std::string> boxes_;
};

// Reaches the core's device fields for states the device check never
// produces (a connected device with a board revision other than 6).
class UpdaterCoreTestPeer {
 public:
  static void SetBoardRevision(UpdaterCore& core, int32_t revision) {
    core.BoardRevision = revision;
  }
};

std::vector<std::string> Utf8Lines(const std::vector<UnicodeString>& lines);
