// kvr7-update's command-line front: what it answers itself (help, version,
// usage errors, each with its exit status and stream) and when it leaves the
// program to open the window. No command here reaches a device: none of
// these runs makes a host.
#include "app/core/carried_release.h"
#include "app/cli/command_host.h"
#include "app/cli/command_line.h"
#include "app/core/language.h"
#include "app/core/updater_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

Outcome RunWith(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/kvr7-update");
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  CommandEnvironment environment;
  environment.out = &out;
  environment.err = &err;
  environment.in = &in;
  environment.make_host = []() -> std::unique_ptr<CommandHost> {
    ADD_FAILURE() << "a device command ran";
    return nullptr;
  };
  Outcome outcome;
  outcome.status =
      RunCommandLine(static_cast<int>(arguments.size()), arguments.data(), environment);
  outcome.out = out.str();
  outcome.err = err.str();
  // --language chose the process's language; the next run starts German.
  SetLanguage(Language::kGerman);
  return outcome;
}

TEST(CommandLineTest, NoArgumentsOpensTheWindowSilently) {
  const Outcome outcome = RunWith({});
  EXPECT_EQ(outcome.status, std::nullopt);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

TEST(CommandLineTest, VersionNamesTheProgramAndTheFirmwareItCarries) {
  const Outcome outcome = RunWith({"--language", "en", "--version"});
  EXPECT_EQ(outcome.status, exit_status::kSuccess);
  // help2man reads "name version" from the first line.
  EXPECT_EQ(outcome.out, std::string("kvr7-update ") + KVR7_UPDATE_VERSION +
                             "\nCarries firmware 2.2.512 of 05.09.2024 for Kalvoro R7/R7M.\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(RunWith({"--version"}).out,
            std::string("kvr7-update ") + KVR7_UPDATE_VERSION +
                "\nEnthält Firmware 2.2.512 vom 05.09.2024 für Kalvoro R7/R7M.\n");
}

// The release is named in three forms (numbers the check compares, the text
// the command line prints, the window's header); a new release must change
// all of them.
TEST(CommandLineTest, CarriedReleaseTextsAgreeWithItsNumbers) {
  EXPECT_EQ(std::string(carried::kVersionText), std::to_string(carried::kMajor) + "." +
                                                    std::to_string(carried::kMinor) + "." +
                                                    std::to_string(carried::kBuild));
  EXPECT_THAT(UpdaterCore::kHeader, HasSubstr(std::string("Version ") + carried::kVersionText +
                                              " vom " + carried::kDateText));
}

TEST(CommandLineTest, HelpShowsUsageOptionsAndExitStatuses) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const Outcome outcome = RunWith({flag, "--language=en"});
    EXPECT_EQ(outcome.status, exit_status::kSuccess);
    EXPECT_THAT(outcome.out, StartsWith("Brings the firmware of a Kalvoro R7 or R7M device "
                                        "up to release 2.2.512 of 05.09.2024."));
    EXPECT_THAT(outcome.out, HasSubstr("Usage: kvr7-update [OPTIONS]"));
    EXPECT_THAT(outcome.out, HasSubstr("--version"));
    EXPECT_THAT(outcome.out, HasSubstr("Exit status:\n  0   success"));
    EXPECT_THAT(outcome.out, HasSubstr("\n  64  usage error"));
    for (const char* command : {"list", "check", "update", "watch", "history"}) {
      EXPECT_THAT(outcome.out, HasSubstr(std::string("\n  ") + command + " "));
    }
    EXPECT_THAT(outcome.out, HasSubstr("--json"));
    EXPECT_THAT(outcome.out, HasSubstr("kvr7-update/history.jsonl"));
    EXPECT_EQ(outcome.err, "");
  }
}

// German unless --language says otherwise: CLI11's own words too, and the
// statuses as they read beside fwupdmgr's and dfu-util's.
TEST(CommandLineTest, HelpSpeaksGermanByDefault) {
  const Outcome outcome = RunWith({"--help"});
  EXPECT_EQ(outcome.status, exit_status::kSuccess);
  EXPECT_THAT(outcome.out, StartsWith("Bringt die Firmware eines Kalvoro R7 oder R7M auf den "
                                      "Stand 2.2.512 vom 05.09.2024."));
  EXPECT_THAT(outcome.out, HasSubstr("Aufruf: kvr7-update [OPTIONEN] [KOMMANDO]\n\nOptionen:"));
  EXPECT_THAT(outcome.out, HasSubstr("\nKommandos:\n"));
  EXPECT_THAT(outcome.out, HasSubstr("Exit-Status:\n  0   Erfolg"));
  EXPECT_THAT(outcome.out, HasSubstr("fwupdmgr mit 2 (nichts zu tun)"));
  EXPECT_THAT(outcome.out, HasSubstr("--language de|en"));
  for (const char* english : {"Usage", "Options:", "Subcommands", "Exit status"}) {
    EXPECT_THAT(outcome.out, Not(HasSubstr(english)));
  }
  const Outcome command = RunWith({"update", "--help"});
  EXPECT_THAT(command.out, HasSubstr("Die Firmware ohne Frage schreiben"));
  EXPECT_THAT(command.out, HasSubstr("--serial SERIENNUMMER"));

  // CLI11's own messages too, with what they name.
  EXPECT_EQ(RunWith({"--bogus"}).err,
            "kvr7-update: nicht erwartet: --bogus\nMit --help gibt es mehr Informationen.\n");
  EXPECT_THAT(RunWith({"check", "--port"}).err, StartsWith("kvr7-update: --port: der Wert fehlt"));
  EXPECT_THAT(RunWith({"--bogus", "--language", "en"}).err,
              StartsWith("kvr7-update: The following argument was not expected: --bogus"));

  const Outcome unknown = RunWith({"--language", "fr", "--help"});
  EXPECT_EQ(unknown.status, exit_status::kUsage);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "kvr7-update: --language erwartet de oder en, nicht 'fr'.\n"
                         "Mit --help gibt es mehr Informationen.\n");
}

// Anything the parser does not know is a usage error on standard error that
// names the offending argument; the window does not open. Qt's own options
// (-platform, -style) are not taken either: Qt reads its environment
// variables instead.
TEST(CommandLineTest, UnknownArgumentsAreUsageErrors) {
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"-x"},
      {"frobnicate"},
      {"-platform", "offscreen"},
      {"check", "--yes"},          // only update takes --yes
      {"list", "extra"},
      {"check", "watch"},          // one command at a time
      {"--json"},                  // output of no command
      {"update"},                  // no --yes, and standard input is no terminal
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    std::vector<const char*> english = arguments;
    english.push_back("--language=en");
    const Outcome outcome = RunWith(english);
    EXPECT_EQ(outcome.status, exit_status::kUsage);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, StartsWith("kvr7-update: "));
    EXPECT_THAT(outcome.err, HasSubstr(arguments.back()));
    EXPECT_THAT(outcome.err, HasSubstr("Run with --help for more information."));
    const Outcome german = RunWith(arguments);
    EXPECT_EQ(german.status, exit_status::kUsage);
    EXPECT_THAT(german.err, HasSubstr(arguments.back()));
    EXPECT_THAT(german.err, HasSubstr("Mit --help gibt es mehr Informationen."));
  }
}

}  // namespace
