// kvr7-sim --scenario FILE --command "ARGUMENTS": a command of kvr7-update
// (list, check, update, watch, history; with its options) run on the
// scenario's simulated bus and virtual time, printing what kvr7-update
// prints. The scenario's steps become the devices' timeline:
//
// - steps before "start" run first, as in a scenario run (each but idle and
//   scheduled plugs followed by 100 ms);
// - "start" runs the command;
// - the steps after it are put on the virtual clock from that moment on:
//   plug and unplug at their turn (after_ms later when given), idle moves
//   the turn on by its ms, every other step by 100 ms; "close" is Ctrl+C at
//   its turn; once the last turn has passed, waiting for devices ends as
//   Ctrl+C ends it (a watch stops; a command that does not wait runs on);
// - click_update and invoke_update have no meaning here and are errors.
//
// Without a "start" step the command runs after the last step.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "sim/scenario.h"

struct SessionRecordTarget;
namespace sim {
struct SimEnvironment;
}

// Returns the command's exit status, or 2 with one "scenario error: " line
// on `err` when a step cannot be run this way (nothing has run then).
// `history`: the history file the command keeps and shows; none when not
// given. `watch_bus`, when given, is handed the simulated environment once
// its devices exist, before any step runs (the campaign reads the devices'
// state through it while the command runs). `record`: where to record the
// session; null for no recording.
int RunScenarioCommand(const sim::Scenario& scenario, const std::string& arguments,
                       const std::optional<std::filesystem::path>& history, std::ostream& out,
                       std::ostream& err,
                       const std::function<void(sim::SimEnvironment&)>& watch_bus = {},
                       const SessionRecordTarget* record = nullptr);

// Runs the kvr7-update command `arguments` (split at white space) on the
// installed backend through `host`: what kvr7-update prints, and its exit
// status.
class CommandHost;
int RunCommandOnHost(const std::string& arguments, CommandHost& host,
                     const std::optional<std::filesystem::path>& history, std::ostream& out,
                     std::ostream& err);
