// The batch mode on the simulated bus: devices arriving one after another
// over virtual time, each checked and, when suitable, updated; the
// summary; Ctrl+C that lets a running update end first.
#include <gmock/gmock.h>

#include "app/cli/command_line.h"
#include "command_fixture.h"
#include "log_texts.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

const char* const kSuitable = R"({"firmware": "2.1.400", "board_revision": 6})";

Json Summary(int updated, int not_needed, int unsuitable, int failed) {
  return Json{{"updated", updated},
              {"not_needed", not_needed},
              {"unsuitable", unsuitable},
              {"failed", failed}};
}

Json Counts(const Json& summary) {
  return Json{{"updated", summary["updated"]},
              {"not_needed", summary["not_needed"]},
              {"unsuitable", summary["unsuitable"]},
              {"failed", summary["failed"]}};
}

// Four devices in turn, each plugged in once the one before is gone; the
// third one's update fails (its check values disagree).
TEST_F(CommandTest, WatchUpdatesADeviceAfterAnotherAndCountsEachOutcome) {
  sim::FirmwareModel& a = Plug("a", kSuitable);
  Add("b", R"({"firmware": "2.2.512"})");
  sim::FirmwareModel& c = Add("c", R"({"check_values": [1, 2]})");
  Add("d", R"({"idProduct": 4})");
  UnplugAt("a", 10000);
  PlugAt("b", 11000);
  UnplugAt("b", 12000);
  PlugAt("c", 13000);
  UnplugAt("c", 20000);
  PlugAt("d", 21000);
  UnplugAt("d", 22000);
  host_->InterruptAt(23000);

  const CommandRun run = Run({"watch", "--json"});

  EXPECT_EQ(run.status, exit_status::kFailed);
  const std::vector<Json> summaries = run.EventsOf("summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(Counts(summaries[0]), Summary(1, 1, 1, 1));
  std::vector<std::string> checks;
  for (const Json& check : run.EventsOf("check")) checks.push_back(check["result"]);
  EXPECT_THAT(checks, ElementsAre("suitable", "no-device", "not-required", "no-device",
                                  "suitable", "no-device", "foreign-device", "no-device"));
  std::vector<std::string> updates;
  for (const Json& update : run.EventsOf("update")) updates.push_back(update["result"]);
  EXPECT_THAT(updates, ElementsAre("updated", "failed"));
  EXPECT_EQ(a.state().running_version.ToString(), "2.2.512");
  EXPECT_EQ(c.state().running_version.ToString(), "2.1.400");
  EXPECT_EQ(run.Events().back()["event"], "result");
  EXPECT_EQ(run.Events().back()["status"], exit_status::kFailed);

  // The human form ends with the same count.
  ResetBus();
  host_->InterruptAt(1000);
  const CommandRun human = Run({"watch"});
  EXPECT_EQ(human.Lines().back(), "Zusammenfassung: 0 aktualisiert, 0 nicht nötig, 0 ungeeignet, 0 fehlgeschlagen");
}

// Two devices at once are refused as the window refuses them; once one is
// gone, the other is updated. Checks that follow while a device stays
// plugged in count it once.
TEST_F(CommandTest, WatchRefusesSeveralDevicesAndCountsADeviceOncePerConnection) {
  sim::FirmwareModel& a = Plug("a", kSuitable);
  sim::FirmwareModel& b = Plug("b", kSuitable);
  Add("e", R"({"firmware": "2.2.512"})");
  UnplugAt("b", 1000);
  PlugAt("e", 8000);  // comes and goes beside the updated a
  UnplugAt("e", 9000);
  host_->InterruptAt(10000);

  const CommandRun run = Run({"watch"});

  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.Lines(), Contains(text::SeveralDevices(2)));
  EXPECT_EQ(a.state().running_version.ToString(), "2.2.512");
  EXPECT_EQ(b.state().running_version.ToString(), "2.1.400");
  EXPECT_EQ(run.Lines().back(), "Zusammenfassung: 1 aktualisiert, 0 nicht nötig, 0 ungeeignet, 0 fehlgeschlagen");
}

// A device updated and pulled, and another plugged into the same port at
// once (both notifications in one wait): the removal forgets the updated
// device, so the one that follows on its port is new and is updated too.
TEST_F(CommandTest, WatchTakesADeviceOnThePortOfOneJustRemovedAsNew) {
  sim::FirmwareModel& a =
      Plug("a", R"({"port": "1-1", "firmware": "2.1.400", "board_revision": 6})");
  sim::FirmwareModel& b =
      Add("b", R"({"port": "1-1", "firmware": "2.1.300", "board_revision": 6})");
  UnplugAt("a", 10000);
  PlugAt("b", 10000);
  UnplugAt("b", 30000);
  host_->InterruptAt(31000);

  const CommandRun run = Run({"watch", "--json"});

  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(a.state().running_version.ToString(), "2.2.512");
  EXPECT_EQ(b.state().running_version.ToString(), "2.2.512");
  ASSERT_EQ(run.EventsOf("summary").size(), 1u);
  EXPECT_EQ(Counts(run.EventsOf("summary")[0]), Summary(2, 0, 0, 0));
  EXPECT_EQ(run.EventsOf("update").size(), 2u);
}

// Ctrl+C while the update runs (here during its reconnection waits): the
// update ends as it would have, then the summary; the device plugged in
// afterwards is left alone.
TEST_F(CommandTest, CtrlCDuringAnUpdateLetsItFinishThenSummarizes) {
  sim::FirmwareModel& a = Plug("a", kSuitable);
  sim::FirmwareModel& b = Add("b", kSuitable);
  UnplugAt("a", 6000);
  PlugAt("b", 7000);
  host_->InterruptAt(1000);

  const CommandRun run = Run({"watch", "--json"});

  EXPECT_EQ(run.status, 0);
  const std::vector<Json> updates = run.EventsOf("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["result"], "updated");
  // The interrupt came during the update, which ended after it.
  EXPECT_GT(updates[0]["time"].get<std::string>(), "2025-01-15T10:00:01.000Z");
  EXPECT_THAT(updates[0]["log"].get<std::vector<std::string>>(), Contains(text::kNextDevice));
  const std::vector<Json> events = run.Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 4]["event"], "update");
  EXPECT_EQ(events[events.size() - 3]["event"], "device_result");
  EXPECT_EQ(events[events.size() - 2]["event"], "summary");
  EXPECT_EQ(Counts(events[events.size() - 2]), Summary(1, 0, 0, 0));
  EXPECT_EQ(a.state().running_version.ToString(), "2.2.512");
  EXPECT_EQ(b.state().running_version.ToString(), "2.1.400");
}

TEST_F(CommandTest, CtrlCDuringASingleUpdateLetsItFinish) {
  sim::FirmwareModel& a = Plug("a", kSuitable);
  host_->InterruptAt(1000);
  const CommandRun run = Run({"update", "--yes"});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = run.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], text::kNextDevice);
  EXPECT_THAT(lines.back(), HasSubstr("2.1.400 -> 2.2.512  aktualisiert"));
  EXPECT_EQ(a.state().running_version.ToString(), "2.2.512");

  // Ctrl+C before the update began: the check is reported, nothing written.
  ResetBus();
  sim::FirmwareModel& b = Plug("b", kSuitable);
  host_->Interrupt();
  const CommandRun before = Run({"update", "--yes"});
  EXPECT_EQ(before.status, exit_status::kNotUpdated);
  EXPECT_EQ(before.Lines().back(), text::kSuitable);
  EXPECT_THAT(before.err, HasSubstr("unterbrochen"));
  EXPECT_EQ(b.state().bytes_received, 0u);
}

}  // namespace
