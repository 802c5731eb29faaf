// Session recording and replay through the front ends: what a changed or
// missing entry of a recording does to its replay, a recording that cannot
// be written, the session options, and the session reader's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/scenario/replay_front.h"
#include "app/scenario/scenario_runner.h"
#include "app/core/session_options.h"
#include "app/core/session_recording.h"
#include "app/scenario/sim_stage.h"
#include "platform/record/session_format.h"

namespace {

using ::testing::HasSubstr;

const std::filesystem::path kSessions = KV_SESSIONS_DIR;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Replayed {
  int status = -1;
  std::string out;
  std::string err;
};

Replayed Replay(const std::string& session_text) {
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) /
      (std::string("kvr7_replay_") +
       testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
  std::ofstream(path, std::ios::binary) << session_text;
  ReplayRequest request;
  request.path = path.string();
  std::ostringstream out, err;
  Replayed replayed;
  replayed.status = RunReplay(request, out, err);
  replayed.out = out.str();
  replayed.err = err.str();
  std::filesystem::remove(path);
  return replayed;
}

// The recorded update of a WinUSB device with `edit` applied to the first
// line that contains `marker`.
std::string Edited(const std::string& marker, const std::function<std::string(std::string)>& edit) {
  std::string edited;
  bool done = false;
  for (const std::string& line : Lines(ReadText(kSessions / "sim_update_winusb.jsonl"))) {
    if (!done && line.find(marker) != std::string::npos) {
      done = true;
      const std::string changed = edit(line);
      if (!changed.empty()) edited += changed + "\n";
      continue;
    }
    edited += line + "\n";
  }
  EXPECT_TRUE(done) << marker;
  return edited;
}

std::string Replace(std::string line, const std::string& from, const std::string& to) {
  const std::size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

TEST(SessionReplayTest, TheRecordingReplaysToItsExpectedReport) {
  const Replayed replayed = Replay(ReadText(kSessions / "sim_update_winusb.jsonl"));
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.out, ReadText(kSessions / "sim_update_winusb.expected"));
}

// The recorded update with the `nth` (from 1) reply `from` changed to `to`.
std::string WithReply(const std::string& from, const std::string& to, int nth) {
  std::string session;
  int seen = 0;
  for (std::string& line : Lines(ReadText(kSessions / "sim_update_winusb.jsonl"))) {
    if (line.find("\"reply\":\"" + from + "\"") != std::string::npos && ++seen == nth) {
      line = Replace(line, from, to);
    }
    session += line + "\n";
  }
  EXPECT_GE(seen, nth) << from;
  return session;
}

// One reply byte changed: the firmware date the device reports shows in
// the log; the firmware version decides the update, so the program asks
// something else and the replay stops there, naming the call.
TEST(SessionReplayTest, AChangedReplyByteChangesTheOutcome) {
  const Replayed date = Replay(WithReply("31322e30332e3230323300", "31332e30332e3230323300", 3));
  EXPECT_EQ(date.status, 0) << date.err;
  EXPECT_THAT(date.out, HasSubstr("Gerät enthält Firmware Version 2.1.400 vom 13.03.2023"));

  // The firmware version read as newer than the release carried: the
  // program does not ask what the recording holds next.
  const Replayed version = Replay(WithReply("900100000201", "900100000203", 2));
  EXPECT_EQ(version.status, kReplayMismatchStatus);
  EXPECT_NE(version.out, ReadText(kSessions / "sim_update_winusb.expected"));
  EXPECT_THAT(version.err, HasSubstr("differs from the recording\n  recorded: "));
}

TEST(SessionReplayTest, ARemovedRequestIsTheFirstDifferenceNamed) {
  // The first descriptor request (entry 12) taken out: the program asks
  // for it where the recording has entry 13.
  const Replayed replayed = Replay(Edited("\"call\":\"descriptor\"", [](std::string l) {
    EXPECT_THAT(l, HasSubstr("\"n\":12,"));
    return std::string();
  }));
  EXPECT_EQ(replayed.status, kReplayMismatchStatus);
  EXPECT_THAT(replayed.err,
              HasSubstr("replay: call 13 differs from the recording\n"
                        "  recorded: free {\"interface\":5}\n"
                        "  asked:    descriptor {\"index\":0,\"interface\":5,"));
}

// A run that makes fewer calls than the recording differs too: the first
// call it never made is named.
TEST(SessionReplayTest, ARecordedCallNeverMadeIsADifference) {
  // A listing recorded in place of the end: the run never asks for it.
  const Replayed replayed = Replay(Edited("\"end\":true", [](std::string line) {
    return Replace(line, "\"end\":true",
                   "\"call\":\"list\",\"ask\":{\"class\":"
                   "\"{3F005F44-59A9-4B94-B02C-D4CD4C3884CD}\"},\"ok\":true,\"paths\":[]");
  }));
  EXPECT_EQ(replayed.status, kReplayMismatchStatus);
  EXPECT_THAT(replayed.err, HasSubstr("asked:    nothing: the run ended before it"));
}

TEST(SessionReplayTest, AFileThatIsNotASessionIsOneErrorLine) {
  const Replayed replayed = Replay("{\"kvr7_session\":2}\n");
  EXPECT_EQ(replayed.status, kSessionErrorStatus);
  EXPECT_THAT(replayed.err, HasSubstr("session error: "));
  EXPECT_EQ(Lines(replayed.err).size(), 1u);
  EXPECT_EQ(replayed.out, "");
}

// A recording that cannot be written is one warning; the run is the same.
TEST(SessionRecordTest, AnUnwritableRecordingIsOneWarningAndChangesNothing) {
  sim::Scenario scenario;
  std::ostringstream load_err;
  ASSERT_TRUE(LoadScenarioFile(std::string(KV_SCENARIOS_DIR) + "/update_winusb.json", &scenario,
                               load_err));
  std::ostringstream plain;
  ScenarioRunner(scenario, false, plain).Run();

  std::ostringstream warnings;
  const SessionRecordTarget target{"/nonexistent-directory/session.jsonl",
                                   SessionHeader("kvr7-sim", "simulated", "scenario"), &warnings};
  std::ostringstream recorded;
  ScenarioRunner(scenario, false, recorded, std::make_unique<SimStage>(scenario, &target)).Run();

  EXPECT_EQ(recorded.str(), plain.str());
  const std::vector<std::string> lines = Lines(warnings.str());
  ASSERT_EQ(lines.size(), 1u) << warnings.str();
  EXPECT_THAT(lines[0], HasSubstr("kvr7-sim: cannot record the session to "
                                  "/nonexistent-directory/session.jsonl"));
}

TEST(SessionOptionsTest, TakesRecordAndReplayAndRefusesWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    bool replay_allowed;
    bool ok;
    std::vector<std::string> rest;
    std::string record, replay, error;
  };
  const Case cases[] = {
      {{"check", "--record", "s.jsonl", "--json"}, false, true, {"check", "--json"}, "s.jsonl", "", ""},
      {{"--record=s.jsonl"}, false, true, {}, "s.jsonl", "", ""},
      {{"--replay", "r.jsonl", "--command", "check"}, true, true, {"--command", "check"}, "", "r.jsonl", ""},
      {{"--replay", "r.jsonl"}, false, false, {}, "", "", "--replay ist nicht für echte Geräte"},
      {{"check", "--record"}, false, false, {}, "", "", "--record braucht eine Datei"},
      {{"--record=", "check"}, false, false, {}, "", "", "--record braucht eine Datei"},
      {{"--record", "a", "--record", "b"}, false, false, {}, "", "", "--record ist zweimal angegeben"},
      {{"--record", "a", "--replay", "b"}, true, false, {}, "", "", "gehen nicht zusammen"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    SessionOptions options;
    std::string error;
    EXPECT_EQ(TakeSessionOptions(&arguments, c.replay_allowed, &options, &error), c.ok)
        << testing::PrintToString(c.arguments);
    if (c.ok) {
      EXPECT_EQ(arguments, c.rest);
      EXPECT_EQ(options.record, c.record);
      EXPECT_EQ(options.replay, c.replay);
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
    }
  }
}

// The reader refuses, with one line naming the line, what is not a session
// of its format; bounds hold before the JSON parser runs.
TEST(SessionFormatTest, RefusesWhatIsNotASession) {
  const std::string header =
      "{\"kvr7_session\":1,\"program\":\"p\",\"version\":\"1\",\"platform\":\"linux\","
      "\"backend\":\"simulated\",\"front\":\"scenario\",\"arguments\":\"\"}\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "the file is empty"},
      {"not json\n", "line 1: not valid JSON"},
      {"{\"kvr7_session\":2,\"program\":\"p\"}\n", "line 1: format version 2 is not 1"},
      {header + "{\"n\":1,\"t\":0,\"call\":\"dance\",\"ok\":true}\n", "line 2: unknown call"},
      {header + "{\"n\":1,\"t\":0,\"step\":\"start\",\"extra\":1}\n", "line 2: unknown key \"extra\""},
      {header + "{\"n\":2,\"t\":5,\"step\":\"start\"}\n{\"n\":2,\"t\":6,\"step\":\"close\"}\n",
       "line 3: entry number 2 does not follow 2"},
      {header + "{\"n\":1,\"t\":5,\"step\":\"start\"}\n{\"n\":2,\"t\":4,\"step\":\"close\"}\n",
       "line 3: the tick goes back"},
      {header + "{\"n\":1,\"t\":0,\"call\":\"list\",\"ok\":true,\"reply\":\"0g\"}\n",
       "line 2: \"reply\" is not hex bytes"},
      {header + "{\"n\":1,\"t\":0,\"call\":\"list\",\"ask\":{\"a\":[1]},\"ok\":true}\n",
       "line 2: \"ask\" field \"a\" is not a text, number or truth value"},
      {header + "{\"n\":1,\"t\":0,\"notify\":\"arrival\",\"registration\":1,\"class\":\"x\","
                "\"path\":\"p\"}\n",
       "line 2: \"class\" is not a GUID"},
      {header + std::string(40, '[') + "\n", "line 2: nested too deep at byte 4"},
      {header + "{\"n\":1,\"t\":0,\"end\":true}\n{\"n\":2,\"t\":0,\"step\":\"start\"}\n",
       "line 3: an entry after the end"},
  };
  for (const Case& c : cases) {
    platform::record::Session session;
    std::string error;
    EXPECT_FALSE(platform::record::ParseSession(c.text, &session, &error)) << c.text;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(SessionFormatTest, EveryEntryReadsBackAsItWasWritten) {
  platform::record::Session session;
  std::string error;
  const std::string text = ReadText(kSessions / "sim_watch_hotplug.jsonl");
  ASSERT_TRUE(platform::record::ParseSession(text, &session, &error)) << error;
  std::string written = platform::record::HeaderLine(session.header) + "\n";
  for (const platform::record::Entry& entry : session.entries) {
    written += platform::record::EntryLine(entry) + "\n";
  }
  EXPECT_EQ(written, text);
}

}  // namespace
