// kvr7-sim.exe's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/sim_options.h"

namespace {

TEST(SimOptionsTest, ParsesWhatKvr7SimTakes) {
  // For the refused command lines only `ok` counts: the loop goes on to the next case before it
  // compares the other fields.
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
    // Fresh for each case, so no flag or error text carries over from the case before.
    SimOptions options;
    std::string error;
    const bool ok = ParseSimOptions(c.arguments, &options, &error);
    const std::string what = ::testing::PrintToString(c.arguments);
    ASSERT_EQ(ok, c.ok) << what;
    if (!ok) {
      // A refusal must come with a text, but its wording is not fixed here.
      EXPECT_FALSE(error.empty()) << what;
      continue;
    }
    EXPECT_EQ(options.scenario, c.scenario) << what;
    EXPECT_EQ(options.trace, c.trace) << what;
    EXPECT_EQ(options.demo, c.demo) << what;
  }
}

}  // namespace
