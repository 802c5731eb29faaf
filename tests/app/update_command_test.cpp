// The update command: the procedure chosen by board revision, what a
// success adds (version line, closing requests, closing message), what a
// failure leaves (no device), and the button and busy flag around it.
#include <gmock/gmock.h>

#include <algorithm>
#include <stdexcept>

#include "core_fixture.h"
#include "platform/message_queue.h"
#include "update/update_progress.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

namespace {

using namespace text;

// The closing requests after a successful update, as the device sees them.
const std::string kClosingMode = "@ a out 0xd5 0x000d 0x0001 0 -> ok";
const std::string kClosingConfig = "@ a out 0xe0 0x0013 0x0001 0 -> ok";
const std::string kReleaseVersion = Version("2.2.512", "05.09.2024");

std::vector<std::string> CheckLines(const std::string& version) {
  return {kOneDevice, kConnected, Version(version), kSuitable};
}

class UpdateCommandTest : public CoreTest {
 protected:
  // Starts the window on one suitable device and clears the trace.
  void StartSuitable(const std::string& keys = "{}") {
    Plug("a", keys);
    Start();
    ASSERT_TRUE(ButtonEnabled());
    TakeTrace();
  }
  // The log lines after the check's own lines.
  std::vector<std::string> LinesAfterCheck(size_t check_lines = 4) const {
    const std::vector<std::string> log = Log();
    return std::vector<std::string>(log.begin() + std::min(check_lines, log.size()), log.end());
  }
};

class SuccessfulUpdate : public UpdateCommandTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(SuccessfulUpdate, ReportsTheNewVersionClosesAndInvitesTheNextDevice) {
  StartSuitable(GetParam());
  ClickUpdate();

  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), CheckLines("2.1.400"));
  // The procedure's own progress lines come between the check and the end.
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
              ElementsAre(kReleaseVersion, kNextDevice));
  const std::vector<std::string> trace = TakeTrace();
  const auto mode = std::find(trace.begin(), trace.end(), kClosingMode);
  const auto config = std::find(trace.begin(), trace.end(), kClosingConfig);
  EXPECT_NE(mode, trace.end());
  EXPECT_NE(config, trace.end());
  EXPECT_LT(mode, config);
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_TRUE(HasDevice());
  EXPECT_FALSE(core_->IsUpdateRunning());
  EXPECT_EQ(core_->CurrentBoardRevision(), 6);
}

INSTANTIATE_TEST_SUITE_P(DriverClasses, SuccessfulUpdate,
                         ::testing::Values(R"({"class": "winusb"})", R"({"class": "legacy"})"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "WinUsb" : "Legacy");
                         });

// What the device reports after a procedure that succeeded decides the end
// of the command: only a device whose identity after the return names the
// carried release is reported as updated, also when a later request of the
// report fails.
struct ReturnCase {
  const char* label;
  const char* returns_as;        // device keys after the return
  const char* reported_version;  // null: the refreshed report fails
  bool closing_requests;         // firmware 2.0.327 or later
  bool updated;                  // invitation, device kept
};

void PrintTo(const ReturnCase& c, std::ostream* out) { *out << c.label; }

class AfterTheProcedure : public UpdateCommandTest,
                          public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(AfterTheProcedure, OnlyTheNewFirmwareCountsAsUpdated) {
  const ReturnCase& c = GetParam();
  StartSuitable(std::string(R"({"returns_as": )") + c.returns_as + "}");
  ClickUpdate();

  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  const std::string end = c.updated ? kNextDevice : kNotTheNewFirmware;
  if (c.reported_version != nullptr) {
    EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
                ElementsAre(Version(c.reported_version, "05.09.2024"), end));
  } else {
    EXPECT_EQ(log.back(), end);
    EXPECT_THAT(log, Not(Contains(::testing::HasSubstr("Firmware Version 2.2.512"))));
  }
  EXPECT_THAT(log, Not(Contains(c.updated ? kNotTheNewFirmware : kNextDevice)));
  const std::vector<std::string> trace = TakeTrace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), kClosingMode), c.closing_requests ? 1 : 0);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), kClosingConfig), c.closing_requests ? 1 : 0);
  EXPECT_EQ(HasDevice(), c.updated);
  if (c.reported_version != nullptr) {
    EXPECT_EQ(core_->CurrentBoardRevision(), c.updated ? 6 : -1);
  } else {
    EXPECT_LT(core_->CurrentBoardRevision(), 0);  // the failed request's code
  }
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_FALSE(core_->IsUpdateRunning());
}

INSTANTIATE_TEST_SUITE_P(
    ReturnedFirmware, AfterTheProcedure,
    ::testing::Values(
        ReturnCase{"Below2_0_327", R"({"firmware": "2.0.326"})", "2.0.326", false, false},
        ReturnCase{"At2_0_327", R"({"firmware": "2.0.327"})", "2.0.327", true, false},
        ReturnCase{"Below2_2_512", R"({"firmware": "2.2.511"})", "2.2.511", true, false},
        ReturnCase{"At2_2_512", R"({"firmware": "2.2.512"})", "2.2.512", true, true},
        ReturnCase{"Later2_3_0", R"({"firmware": "2.3.0"})", "2.3.0", true, true},
        // The board-revision request fails after the return and closes the
        // driver: no version line, and the closing requests send nothing.
        ReturnCase{"ReportFails",
                   R"({"faults": [{"request": "0xdf", "value": 17, "fail": true}]})", nullptr,
                   false, true},
        // The same failure on a device whose identity after the return (read
        // by the reopen and the report) is below the carried release.
        ReturnCase{"ReportFailsBelow2_2_512",
                   R"({"firmware": "2.2.511",
                       "faults": [{"request": "0xdf", "value": 17, "fail": true}]})",
                   nullptr, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpdateCommandTest, FailedProcedureReleasesTheDeviceAndAddsNoLineOfItsOwn) {
  StartSuitable(R"({"never_returns": true})");
  ClickUpdate();
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), CheckLines("2.1.400"));
  EXPECT_THAT(log, Not(Contains(kNextDevice)));
  EXPECT_THAT(log, Not(Contains(kReleaseVersion)));
  EXPECT_FALSE(HasDevice());
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_FALSE(core_->IsUpdateRunning());
  EXPECT_EQ(core_->CurrentBoardRevision(), -1);

  // The device's return (late) runs a full check again.
  env_->bus.Unplug("a");
  env_->bus.Plug("a");
  DeliverMessages();
  EXPECT_EQ(Log().front(), kOneDevice);
}

struct RevisionCase {
  int32_t revision;
  std::vector<std::string> added_lines;
};

class RevisionWithoutImage : public UpdateCommandTest,
                             public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(RevisionWithoutImage, ReleasesTheDevice) {
  StartSuitable();
  UpdaterCoreTestPeer::SetBoardRevision(*core_, GetParam().revision);
  core_->Button_UpdateFWClick();
  EXPECT_THAT(LinesAfterCheck(), ElementsAreArray(GetParam().added_lines));
  EXPECT_FALSE(HasDevice());
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_FALSE(core_->IsUpdateRunning());
  // Nothing was sent towards an update.
  EXPECT_THAT(TakeTrace(), Not(Contains(::testing::HasSubstr(" 0xe1 "))));
}

INSTANTIATE_TEST_SUITE_P(Revisions, RevisionWithoutImage,
                         ::testing::Values(RevisionCase{3, {}}, RevisionCase{4, {}},
                                           RevisionCase{2, {}},
                                           RevisionCase{5, {kNoProcedure}},
                                           RevisionCase{-1, {kNoProcedure}}),
                         [](const auto& info) {
                           const int32_t r = info.param.revision;
                           return r < 0 ? std::string("Minus1") : "Rev" + std::to_string(r);
                         });

TEST_F(UpdateCommandTest, ExceptionThroughTheCommandEndsTheBusyStateAndKeepsTheDevice) {
  StartSuitable();
  // The first time the procedure lets messages through (its wait for the
  // device to leave), something there throws.
  platform::MessageQueue::Instance().SetPumpHook(
      [] { throw std::runtime_error("Zugriffsverletzung"); });
  EXPECT_THROW(core_->Button_UpdateFWClick(), std::runtime_error);
  platform::MessageQueue::Instance().SetPumpHook({});
  EXPECT_FALSE(core_->IsUpdateRunning());
  EXPECT_TRUE(HasDevice());
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_THAT(Log(), Not(Contains(kNextDevice)));
}

TEST_F(UpdateCommandTest, ClickWithoutDeviceOnlyDisablesTheButton) {
  Start();
  view_.update_enabled = true;
  core_->Button_UpdateFWClick();
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_THAT(Log(), ElementsAre(kNoDevice));
  EXPECT_FALSE(core_->IsUpdateRunning());
}

TEST_F(UpdateCommandTest, SecondClickAfterAnUpdateDoesNothing) {
  StartSuitable();
  ClickUpdate();
  const std::vector<std::string> after_first = Log();
  TakeTrace();
  ClickUpdate();
  EXPECT_EQ(Log(), after_first);
  EXPECT_TRUE(TakeTrace().empty());
}

TEST_F(UpdateCommandTest, ProgressReachesTheViewWhileTheCoreLives) {
  StartSuitable();
  UpdateProgress body;
  body.step = UpdateStep::kSendingBody;
  body.done_bytes = 8192;
  body.total_bytes = 64912;
  ReportProgress(body);
  ASSERT_EQ(view_.progress.size(), 1u);
  EXPECT_EQ(view_.progress[0].step, UpdateStep::kSendingBody);
  EXPECT_EQ(view_.progress[0].done_bytes, 8192u);
  EXPECT_EQ(view_.progress[0].total_bytes, 64912u);
  // Gone with the core: a later report reaches nobody.
  core_.reset();
  ReportProgress(body);
  EXPECT_EQ(view_.progress.size(), 1u);
}

}  // namespace
