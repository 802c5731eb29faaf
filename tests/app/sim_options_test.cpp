// kvr7-sim's command line (every build's; each takes the options of its set).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/scenario/sim_options.h"

namespace {

TEST(SimOptionsTest, ParsesWhatKvr7SimTakes) {
  // An empty command line is valid and leaves everything unset. An option's value may follow as
  // its own argument or after an equals sign, but a missing value and an empty one are both
  // refused, and so is a bare file name without its option.
  struct Case {
    std::vector<std::string> arguments;
    bool ok;
    std::string scenario;
    bool trace, demo;
  } cases[] = {
      {{}, true, "", false, false},
      {{"--scenario", "C:\\Ä\\a.json", "--trace"}, true, "C:\\Ä\\a.json", true, false},
      {{"--trace", "--scenario=a.json"}, true, "a.json", true, false},
      {{"--demo"}, true, "", false, true},
      {{"--scenario"}, false, "", false, false},
      {{"--scenario="}, false, "", false, false},
      {{"--bogus"}, false, "", false, false},
      {{"file.json"}, false, "", false, false},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so a flag set by one command line cannot make the next one
    // pass.
    SimOptions options;
    std::string error;
    const bool ok = ParseSimOptions(c.arguments, &options, &error);
    const std::string what = ::testing::PrintToString(c.arguments);
    ASSERT_EQ(ok, c.ok) << what;
    if (!ok) {
      // A refusal has to come with some message, but its wording is left open; the parsed fields
      // are not looked at after a refusal.
      EXPECT_FALSE(error.empty()) << what;
      continue;
    }
    EXPECT_EQ(options.scenario, c.scenario) << what;
    EXPECT_EQ(options.trace, c.trace) << what;
    EXPECT_EQ(options.demo, c.demo) << what;
  }
}

// The options beyond the scenario's exist only where the build's set has
// them; without them the command line is kvr7-sim.exe's exactly.
TEST(SimOptionsTest, TakesTheOptionsBeyondTheScenarioOnlyWhereTheSetHasThem) {
  const SimOptionSet full{/*command=*/true, /*screenshot=*/true};
  // Each command line is parsed twice, once with the full set and once with the default one. Rows
  // that are false in both columns are wrong even where the option exists: a command without a
  // scenario, an empty command, a missing file name.
  struct Case {
    std::vector<std::string> arguments;
    bool ok_full, ok_plain;
  } cases[] = {
      {{"--scenario", "a.json", "--command", "watch --json", "--history=h.jsonl"}, true, false},
      {{"--command", "list"}, false, false},  // a command needs a scenario
      {{"--scenario", "a.json", "--command="}, false, false},
      {{"--screenshot", "w.png"}, true, false},
      {{"--screenshot"}, false, false},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.arguments);
    // Both parses below share these objects, which works because only the return values are
    // checked.
    SimOptions options;
    std::string error;
    EXPECT_EQ(ParseSimOptions(c.arguments, &options, &error, full), c.ok_full) << what;
    EXPECT_EQ(ParseSimOptions(c.arguments, &options, &error), c.ok_plain) << what;
  }
  // The native backend is the Windows build's only.
  SimOptions native;
  std::string native_error;
  // The full set above leaves native_backend off, so having the other options does not bring this
  // one along; the next call turns on that flag alone.
  EXPECT_FALSE(ParseSimOptions({"--native-backend"}, &native, &native_error, full));
  ASSERT_TRUE(ParseSimOptions({"--demo", "--native-backend"}, &native, &native_error,
                              SimOptionSet{false, false, /*native_backend=*/true}));
  EXPECT_TRUE(native.native_backend);
  SimOptions options;
  std::string error;
  // Mixes both ways of giving a value and puts --trace last. The command arrives as one argument
  // and must stay one string, space included.
  ASSERT_TRUE(ParseSimOptions({"--scenario=a.json", "--command", "update --yes", "--history",
                               "h.jsonl", "--trace"},
                              &options, &error, full));
  EXPECT_TRUE(options.has_command);
  EXPECT_EQ(options.command, "update --yes");
  EXPECT_EQ(options.history, "h.jsonl");
  EXPECT_EQ(options.scenario, "a.json");
  // The usage text has to follow the same set as the parser, so that it does not offer an option
  // the parser would refuse.
  EXPECT_NE(SimUsage(full).find("--command"), std::string::npos);
  EXPECT_EQ(SimUsage().find("--command"), std::string::npos);
}

}  // namespace

// The session options stand anywhere among the others, only where the set
// has them; a replay runs alone or with a command, and a command needs a
// scenario or a replay.
TEST(SimOptionsTest, TakesTheSessionOptionsWhereTheSetHasThem) {
  const SimOptionSet session{/*command=*/true, /*screenshot=*/true, /*native_backend=*/false,
                             /*session=*/true};
  struct Case {
    std::vector<std::string> arguments;
    bool ok;
  };
  const Case cases[] = {
      {{"--scenario", "a.json", "--record", "s.jsonl"}, true},
      {{"--record=s.jsonl", "--demo"}, true},
      {{"--replay", "s.jsonl"}, true},
      {{"--replay", "s.jsonl", "--command", "check", "--history", "h"}, true},
      {{"--command", "check"}, false},
      {{"--replay", "s.jsonl", "--scenario", "a.json"}, false},
      {{"--replay", "s.jsonl", "--trace"}, false},
      {{"--record", "a", "--replay", "b"}, false},
      {{"--record"}, false},
  };
  for (const Case& c : cases) {
    SimOptions options;
    std::string error;
    // The failure message reads the first argument, so a case added to the table needs at least
    // one.
    EXPECT_EQ(ParseSimOptions(c.arguments, &options, &error, session), c.ok)
        << c.arguments.front() << " " << error;
  }
  SimOptions options;
  std::string error;
  // The same replay is accepted in the table above; without a set passed in, the default one has
  // no session options and refuses it.
  EXPECT_FALSE(ParseSimOptions({"--replay", "s.jsonl"}, &options, &error));
  ASSERT_TRUE(ParseSimOptions({"--demo", "--record", "s.jsonl"}, &options, &error, session));
  EXPECT_EQ(options.session.record, "s.jsonl");
  EXPECT_TRUE(options.demo);
  EXPECT_NE(SimUsage(session).find("--replay"), std::string::npos);
  EXPECT_EQ(SimUsage().find("--replay"), std::string::npos);
}
