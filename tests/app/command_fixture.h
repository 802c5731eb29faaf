// Fixture of the command-line tests: kvr7-update's commands run in process
// on the simulated bus and virtual time, through the same parser and
// runner the program uses, with standard streams captured and the history
// in a directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/scenario/sim_command_host.h"
#include "platform/sim/sim_environment.h"
#include "sim/firmware_model.h"

struct CommandRun {
  int status = -1;  // -1: the window would have opened
  std::string out;
  std::string err;

  // Standard output's lines, without their line ends.
  std::vector<std::string> Lines() const;
  // Standard output read as JSON lines; a line that does not parse fails the
  // test.
  std::vector<nlohmann::ordered_json> Events() const;
  // The events of one kind, in order.
  std::vector<nlohmann::ordered_json> EventsOf(const std::string& name) const;
};

struct RunOptions {
  std::string input;          // standard input
  bool in_is_terminal = false;
  bool err_is_terminal = false;
  bool keep_history = true;   // false: no history file at all
  // Called when the command first reads standard input (at its question),
  // before the input is there.
  std::function<void()> while_asking = {};
  bool out_fails = false;     // every write to standard output fails
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest();
  ~CommandTest() override;

  // Defines the device (keys of a scenario file's device entry); Plug also
  // plugs it in, PlugAt after `ms` of virtual time, UnplugAt likewise.
  sim::FirmwareModel& Add(const std::string& name, const std::string& json = "{}");
  sim::FirmwareModel& Plug(const std::string& name, const std::string& json = "{}");
  void PlugAt(const std::string& name, uint64_t ms);
  void UnplugAt(const std::string& name, uint64_t ms);

  // kvr7-update with these arguments (argv[0] is added).
  CommandRun Run(const std::vector<std::string>& arguments, const RunOptions& options = {});

  // A fresh bus and clock (the earlier ones are gone).
  void ResetBus();

  std::filesystem::path history_dir() const { return dir_ / "state" / "kvr7-update"; }
  std::filesystem::path history_file() const { return history_dir() / "history.jsonl"; }
  // Where the commands keep their history; history_file() unless changed.
  std::filesystem::path history_path_;
  std::filesystem::path dir_;

  std::unique_ptr<sim::SimEnvironment> env_;
  std::unique_ptr<SimCommandHost> host_;
  std::vector<std::string> boxes_;
};
