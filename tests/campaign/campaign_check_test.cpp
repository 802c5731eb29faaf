// The campaign's checks must fire: each case takes the run of a good update
// and breaks one thing the checks guard, as a faulty updater would.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "tests/campaign/campaign_check.h"
#include "tests/campaign/log_texts.h"
#include "tests/campaign/scenario_generator.h"

namespace campaign {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Device a names no firmware or port, so the checker takes 2.1.400 and port 1-1 for it. Device b
// is never plugged; it is there so that a trace line can be credited to a second known device.
const char* const kGoodUpdate = R"({
  "devices": {"a": {}, "b": {"class": "legacy", "port": "1-5"}},
  "steps": [{"do": "plug", "device": "a"}, {"do": "start"}, {"do": "click_update"},
            {"do": "close"}]})";

// Runs the scenario once, at first use, and shares the result. It is const because the cases must
// break copies of it.
const ScenarioRun& GoodRun() {
  static const ScenarioRun run = RunScenario(kGoodUpdate);
  return run;
}

// The reference points into `run`, so an edit through it reaches CheckRun; it holds only until
// `events` is changed.
LogEvent& Invitation(ScenarioRun& run) {
  auto it = std::find_if(run.events.begin(), run.events.end(),
                         [](const LogEvent& e) { return e.line == kInvitation; });
  EXPECT_NE(it, run.events.end());
  return *it;
}

// Replaces the first trace line of the invitation's step that contains
// `what` (an empty `by` removes it).
void ReplaceTraceLine(ScenarioRun& run, const std::string& what, const std::string& by) {
  // The event's own trace is edited, not the report's: for the step that logged the invitation
  // CheckInvitation reads `step_trace`, and takes report blocks only for earlier steps.
  std::vector<std::string>& trace = Invitation(run).step_trace;
  auto it = std::find_if(trace.begin(), trace.end(),
                         [&](const std::string& line) { return line.find(what) != std::string::npos; });
  ASSERT_NE(it, trace.end()) << what;
  if (by.empty()) trace.erase(it);
  else *it = by;
}

// Changes the first match in the report text only. The recorded events keep their lines, so the
// violation has to come from the checks on the report's blocks.
void ReplaceInReport(ScenarioRun& run, const std::string& what, const std::string& by) {
  const std::size_t at = run.out.find(what);
  ASSERT_NE(at, std::string::npos) << what;
  run.out.replace(at, what.size(), by);
}

TEST(CampaignCheckTest, AGoodUpdatePassesEveryCheck) {
  // Without an invitation CheckInvitation would not run, and an empty violation list would prove
  // little.
  EXPECT_THAT(GoodRun().events, ::testing::Contains(::testing::Field(&LogEvent::line, kInvitation)));
  EXPECT_THAT(CheckRun(kGoodUpdate, GoodRun()), IsEmpty());
}

struct Breakage {
  const char* label;
  std::function<void(ScenarioRun&)> apply;
  const char* expected;
  // Only the checker reads this text; the run is still the one of kGoodUpdate. A replacement must
  // keep the same step words, or the report no longer matches the scenario.
  const char* json = kGoodUpdate;
};

void PrintTo(const Breakage& b, std::ostream* out) { *out << b.label; }

class CampaignCheckFinds : public ::testing::TestWithParam<Breakage> {};

TEST_P(CampaignCheckFinds, TheBrokenInvariant) {
  ScenarioRun run = GoodRun();
  GetParam().apply(run);
  const std::vector<std::string> violations = CheckRun(GetParam().json, run);
  // One break may cause several violations, so it is enough that the expected one is among them.
  EXPECT_THAT(violations, ::testing::Contains(HasSubstr(GetParam().expected)));
}

// BodyShort takes a single byte away: the body must reach 64976 - 64 = 64912 bytes, and at 64911
// the swap finish leaves the device uncommitted.
const Breakage kBreakages[] = {
    // No false success: the device saw less than a whole update.
    {"BodyShort",
     [](ScenarioRun& r) { ReplaceTraceLine(r, "bulk 0x02 8192 -> 8192", "@ a bulk 0x02 8192 -> 8191"); },
     "had not taken the whole header and body"},
    {"HeaderRefused",
     [](ScenarioRun& r) {
       // With the header refused, the bulk lines that follow add nothing to the body, so the
       // finish cannot commit the image.
       ReplaceTraceLine(r, "out 0xe1 0x0010 0x0000", "@ a out 0xe1 0x0010 0x0000 65 -> fail");
     },
     "had not taken the whole header and body"},
    {"SwapFinishFailed",
     [](ScenarioRun& r) {
       // The two spaces after "in" are needed to find the line; the trace parser itself skips any
       // run of blanks.
       ReplaceTraceLine(r, "in  0xe1 0x0010 0x0002", "@ a in  0xe1 0x0010 0x0002 64 -> fail");
     },
     "had not taken the whole header and body"},
    {"NeverStarted", [](ScenarioRun& r) { ReplaceTraceLine(r, "in  0xe1 0x0010 0x0003", ""); },
     "no device was told to start"},
    {"NeverCameBack", [](ScenarioRun& r) { ReplaceTraceLine(r, "@ a return", ""); },
     "never left and came back"},
    {"ReportFromAnotherDevice",
     [](ScenarioRun& r) {
       // The search runs backwards because the checker judges the last identity read after the
       // start. Index 2 of "@ a in ..." is the device name. Device b counts as running 2.1.400,
       // below 2.2.512; with the carried release the checker would accept its report.
       std::vector<std::string>& trace = Invitation(r).step_trace;
       for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
         if (it->find("in  0xdf 0x0001") != std::string::npos) {
           (*it)[2] = 'b';
           break;
         }
       }
     },
     "came from device b, not from the updated device a"},
    {"CameBackOnOldFirmware", [](ScenarioRun&) {}, "came back running 2.0.326",
     R"({"devices": {"a": {"returns_as": {"firmware": "2.0.326"}}, "b": {"port": "1-5"}},
         "steps": [{"do": "plug", "device": "a"}, {"do": "start"}, {"do": "click_update"},
                   {"do": "close"}]})"},
    // The window's state and texts.
    {"StillRunning",
     [](ScenarioRun& r) { ReplaceInReport(r, "running=false t=", "running=true t="); },
     "still running"},
    {"DeviceHeldAfterAFailure",
     [](ScenarioRun& r) {
       // After the invitation the checker tests only the button. With another last line, a device
       // still connected becomes a violation.
       ReplaceInReport(r, "| Wenn Sie weitere Kalvoro aktualisieren wollen, dann können Sie jetzt "
                          "den nächsten anschließen.\n",
                       "| Gerät von der USB-Schnittstelle trennen und neu anschließen.\n");
     },
     "still holds a device"},
    {"UnknownLine",
     [](ScenarioRun& r) { ReplaceInReport(r, "| Mit Gerät verbunden.", "| Mit Gerät verbunden!"); },
     "none of the system's texts"},
    {"UnknownLineClearedBeforeTheReport",
     [](ScenarioRun& r) { r.events.insert(r.events.begin(), LogEvent{1, "Fertig.", false, {}}); },
     "none of the system's texts"},
    {"StepLineLeftOpen",
     [](ScenarioRun& r) { ReplaceInReport(r, "\t ... \tOK\n", "\t ... \t\n"); },
     "none of the system's texts"},
    {"UnexpectedBox",
     [](ScenarioRun& r) { ReplaceInReport(r, "== 3 click_update\n", "== 3 click_update\n[box] kvr7-sim: boom\n"); },
     "unexpected message box"},
    {"ExceptionStatus", [](ScenarioRun& r) { r.status = 1; }, "exit status 1"},
    {"LeakedObject", [](ScenarioRun& r) { r.diagnostics += "Info invalid: New created.\n"; },
     "device objects made"},
};

// The labels become test names, so each must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Breakages, CampaignCheckFinds, ::testing::ValuesIn(kBreakages),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LogTextsTest, PatternedLinesFollowTheirPattern) {
  // The literal is split after \x85 because the digits of 2023 would otherwise be read as part of
  // the hex escape.
  const std::pair<std::string, LineKind> cases[] = {
      {"Gerät enthält Firmware Version 2.1.400 vom 12.03.2023", LineKind::kVersion},
      {"Gerät enthält Firmware Version 255.0.4294967295 vom ", LineKind::kVersion},
      {"Gerät enthält Firmware Version 2.1.400 vom 12.03.\n2023", LineKind::kUnknown},
      {"Gerät enthält Firmware Version 2.1.400 vom 12.03.\xC2\x85" "2023", LineKind::kUnknown},
      {"Gerät enthält Firmware Version 2.1 vom 12.03.2023", LineKind::kUnknown},
      {"Gerät enthält Firmware Version 256.0.1 vom 12.03.2023", LineKind::kUnknown},
      {"Es wurden 2 Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.", LineKind::kSeveral},
      {"Es wurden 1 Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.", LineKind::kUnknown},
      {"Vorbereiten des Updatevorganges \t ... \t", LineKind::kStepOpen},
      {"Vorbereiten des Updatevorganges \t ... \tOK", LineKind::kStepClosed},
      {"Vorbereiten des Updatevorganges \t ... \tOK.", LineKind::kUnknown},
      {"Datenübertragung                \t\t ... \tOK.", LineKind::kStepClosed},
      {"Swap init failed.fehlgeschlagen.", LineKind::kStepClosed},
      {"Swap init failed.OK", LineKind::kUnknown},
      {"", LineKind::kFixed},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(Classify(line), kind) << line;
  EXPECT_TRUE(ClosesOpenStep("Datenübertragung                \t\t ... \t",
                             "CRC test failed.fehlgeschlagen."));
  // The second line is a valid closed step by itself, but it belongs to a different step than the
  // open one.
  EXPECT_FALSE(ClosesOpenStep("Datenübertragung                \t\t ... \t",
                              "Swap init failed.fehlgeschlagen."));
}

TEST(ScenarioGeneratorTest, ASeedAlwaysGivesTheSameScenario) {
  EXPECT_EQ(GenerateScenario(42), GenerateScenario(42));
  // Guards against a generator that ignores its seed, which would pass the first check.
  EXPECT_NE(GenerateScenario(42), GenerateScenario(43));
}

}  // namespace
}  // namespace campaign
