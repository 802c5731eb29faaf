// The status line beside the log: what the core tells its view about a
// check's outcome, the running update (step, transfer percentage, the
// waits' countdown) and a failure's reason with the diagnostic text behind
// it; and the refusal to close while an update runs.
#include <gmock/gmock.h>

#include <algorithm>
#include <memory>

#include "app/core/status_model.h"
#include "core_fixture.h"
#include "platform/backend.h"
#include "platform/last_error.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "update/update_progress.h"

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

using namespace text;

// Converts to the narrow encoding of the expected literals, so the umlauts, arrows and ellipses in
// them can be compared with plain ==.
std::string Utf8(const UnicodeString& text) { return platform::Narrow(text); }

// Lets a mismatch print as a word instead of a raw enum value. The switch has no default, so a
// compiler that warns about unhandled enumerators points here when a kind is added; a value
// outside the enum gives "?".
const char* KindName(StatusKind kind) {
  switch (kind) {
    case StatusKind::kIdle: return "idle";
    case StatusKind::kWorking: return "working";
    case StatusKind::kReady: return "ready";
    case StatusKind::kDone: return "done";
    case StatusKind::kFailed: return "failed";
  }
  return "?";
}

// Reads the status from two sides: view_.statuses holds what the view was handed, in order, and
// core_ holds the current one. The helpers go through Shown(), so a text or detail check also
// confirms that the two agree.
class StatusTest : public CoreTest {
 protected:
  // The status the view was given last; it must be the core's.
  const UpdaterStatus& Shown() {
    // Static because the function returns a reference, which must stay valid after the call when
    // there is no status to refer to.
    static const UpdaterStatus kNone;
    // back() on an empty vector is undefined. ADD_FAILURE marks the test failed but does not stop
    // it, so a default status is returned for the caller's remaining checks.
    if (view_.statuses.empty()) {
      ADD_FAILURE() << "the view was given no status";
      return kNone;
    }
    EXPECT_EQ(view_.statuses.back(), core_->Status()) << "the view missed a change";
    // This refers into the vector, so it is good only until the next status arrives or the list is
    // cleared. ShownText() and ShownDetail() return copies and have no such limit.
    return view_.statuses.back();
  }
  std::string ShownText() { return Utf8(Shown().text); }
  std::string ShownDetail() { return Utf8(Shown().detail); }

  // Brings the core to the point where an update can start, then drops the start-up statuses, so
  // that a test sees just what its own reports or click cause. Calling Shown() straight afterwards
  // fails, as the history is empty.
  void StartSuitable(const std::string& keys = "{}") {
    Plug("a", keys);
    Start();
    // A failed ASSERT leaves this helper only; the calling test runs on, with the start-up
    // statuses still in the list.
    ASSERT_TRUE(ButtonEnabled());
    view_.statuses.clear();
  }

  // Sends a report by the free function ReportProgress rather than through core_, so the core must
  // have been started first. Steps that carry no bytes or waiting time leave those fields at 0.
  static void Report(UpdateStep step, uint64_t done = 0, uint64_t total = 0,
                     uint32_t remaining_ms = 0) {
    UpdateProgress progress;
    progress.step = step;
    progress.done_bytes = done;
    progress.total_bytes = total;
    progress.remaining_ms = remaining_ms;
    ReportProgress(progress);
  }
};

// ---- the check's outcome ------------------------------------------------------------

struct CheckCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and made
  // of letters, digits or underscores.
  const char* name;
  std::vector<const char*> devices;  // device keys, one entry per device
  StatusKind kind;
  const char* text;
};

class CheckOutcome : public StatusTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckOutcome, SaysWhatWasFoundAndWhatToDo) {
  const CheckCase& c = GetParam();
  // Room for two devices; a case with a third entry would read past the end of this array.
  const char* names[] = {"a", "b"};
  // The devices are plugged before Start(), because the status examined below comes from the check
  // made at start-up.
  for (size_t i = 0; i < c.devices.size(); ++i) Plug(names[i], c.devices[i]);
  Start();
  EXPECT_EQ(KindName(Shown().kind), std::string(KindName(c.kind)));
  EXPECT_EQ(ShownText(), c.text);
  // -1 means "nothing to show" for both fields. 0 cannot serve for that, since 0 % and 0 seconds
  // left are values that a running update reports.
  EXPECT_EQ(Shown().percent, -1);
  EXPECT_EQ(Shown().seconds_left, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckOutcome,
    ::testing::Values(
        CheckCase{"NoDevice", {}, StatusKind::kIdle,
                  "Kein Gerät gefunden. Bitte einen Kalvoro R7 anschließen."},
        CheckCase{"TwoDevices", {"{}", R"({"class": "legacy"})"}, StatusKind::kIdle,
                  "2 Geräte angeschlossen. Bitte nur eines für das Update anschließen."},
        CheckCase{"Foreign", {R"({"idProduct": 4})"}, StatusKind::kIdle,
                  "Das angeschlossene Gerät ist kein Kalvoro R7."},
        CheckCase{"Current", {R"({"firmware": "2.2.512"})"}, StatusKind::kIdle,
                  "Das Gerät hat Firmware 2.2.512: ein Update ist nicht nötig."},
        CheckCase{"Unsuitable", {R"({"board_revision": 4})"}, StatusKind::kIdle,
                  "Dieses Gerät (Platine Rev04) kann mit diesem Programm nicht aktualisiert "
                  "werden."},
        CheckCase{"Suitable", {"{}"}, StatusKind::kReady,
                  "Bereit: Firmware 2.1.400 → 2.2.512. Zum Starten „Neue Firmware laden“ "
                  "klicken."},
        CheckCase{"DriverTooOld", {R"({"class": "legacy", "driver_version": "1.0.0"})"},
                  StatusKind::kFailed,
                  "Verbindung zum Gerät fehlgeschlagen: Der Gerätetreiber ist zu alt. Bitte den "
                  "aktuellen Treiber installieren."}),
    [](const auto& info) { return std::string(info.param.name); });

// A device of the family that no class lists is not "not found": the
// status line names its port, why it cannot be reached on this platform and
// what to do; the log keeps its one line. A reachable device beside it is
// the one the check takes.
struct UnreachableCase {
  const char* name;
  std::vector<const char*> devices;
  const char* reason;  // "" when the check finds a device
  const char* text;    // the whole status line
};

#ifdef _WIN32
constexpr char kNoDriverOnPort2[] =
    "Ein Kalvoro-Gerät an 1-2 ist an keinen Treiber gebunden. Das Gerät an WinUSB binden oder "
    "den Treiber des Herstellers installieren, dann das Gerät neu anschließen.";
// The cases using this text give no port, so 1-1 is the one the test bus assigns by itself.
constexpr char kSerialDriverOnPort1[] =
    "Ein Kalvoro-Gerät an 1-1 ist an den Treiber „usbser“ gebunden, nicht an WinUSB oder den "
    "Treiber des Herstellers. Im Geräte-Manager den Treiber des Geräts auf WinUSB oder den des "
    "Herstellers ändern.";
#else
constexpr char kNoDriverOnPort2[] =
    "Ein Kalvoro-Gerät an Port 1-2 ist angeschlossen, aber nicht erreichbar: die udev-Regeln "
    "70-kvr7.rules fehlen oder passen nicht zum Gerät. Regeln installieren, „sudo udevadm "
    "control --reload“, Gerät neu anschließen.";
constexpr char kSerialDriverOnPort1[] =
    "Ein Kalvoro-Gerät an Port 1-1 ist vom Treiber „usbser“ belegt. Den Treiber vom Gerät lösen "
    "oder das Programm, das ihn benutzt, beenden, dann das Gerät neu anschließen.";
#endif

class UnreachableDevice : public StatusTest,
                          public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(UnreachableDevice, IsNamedWithItsPortWhyAndWhatToDo) {
  const UnreachableCase& c = GetParam();
  const char* names[] = {"a", "b"};
  for (size_t i = 0; i < c.devices.size(); ++i) Plug(names[i], c.devices[i]);
  Start();
  EXPECT_EQ(Shown().reason, c.reason);
  EXPECT_EQ(ShownText(), c.text);
  // An empty reason marks the case where a reachable device is found. Its log differs, so the
  // single "no device" line is expected just for the unreachable ones.
  if (*c.reason != '\0') {
    EXPECT_EQ(Shown().kind, StatusKind::kFailed);
    EXPECT_THAT(Log(), ElementsAre(kNoDevice));
  }
}

// In NoDriver the two devices differ in driver as well as port, so the reason and the text both
// show which one was picked: the unbound one at 1-2, not the one held by usbser.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreachableDevice,
    ::testing::Values(
        // Of two, the first is named.
        UnreachableCase{"NoDriver",
                        {R"({"driver": "none", "port": "1-2"})", R"({"driver": "usbser"})"},
                        "unreachable-no-driver", kNoDriverOnPort2},
        UnreachableCase{"AnotherDriver", {R"({"driver": "usbser"})"},
                        "unreachable-other-driver", kSerialDriverOnPort1},
        UnreachableCase{"BesideAReachableOne", {R"({"driver": "none"})", "{}"}, "",
                        "Bereit: Firmware 2.1.400 → 2.2.512. Zum Starten „Neue Firmware laden“ "
                        "klicken."}),
    [](const auto& info) { return std::string(info.param.name); });

// The reason comes from the last error the USB layer recorded while the
// check identified the device, and the tool tip carries its whole text.
TEST_F(StatusTest, DeviceHeldByAnotherProgramIsExplainedWithTheRecordedError) {
  Plug("a");
  // Another program has the device's generic interface open.
  std::unique_ptr<platform::UsbDeviceFile> other =
      platform::Current().Usb().Open(env_->bus.PathOf("a"));
  // Without this handle nothing would hold the device and the check would succeed. It has to be
  // opened before Start() and stay alive through it; the unique_ptr keeps it until the test ends.
  ASSERT_NE(other, nullptr);
  Start();
  EXPECT_THAT(Log(), ElementsAre(kOneDevice, kTypeUnknown));
  EXPECT_EQ(Shown().kind, StatusKind::kFailed);
  EXPECT_EQ(ShownText(),
            "Gerät nicht erkannt: Das Gerät wird von einem anderen Programm benutzt. Das andere "
            "Programm beenden und das Gerät neu anschließen.");
  // Matched in two pieces: the USB layer's own message first, then the codes as the last thing in
  // the text. 170 is the system error for a resource in use.
  EXPECT_THAT(ShownDetail(), AllOf(HasSubstr("is already open."), EndsWith("Systemfehler 170")));
}

TEST_F(StatusTest, DeviceThatDoesNotAnswerTheTypeRequestAsksForAReconnect) {
  // The fault leaves the device visible on the bus, so it is still counted as one device in the
  // log; just the question for its type fails.
  Plug("a", R"({"faults": [{"request": 6, "value": "0x0100", "fail": true}]})");
  Start();
  EXPECT_THAT(Log(), ElementsAre(kOneDevice, kTypeUnknown));
  EXPECT_EQ(Shown().kind, StatusKind::kFailed);
  EXPECT_EQ(ShownText(),
            "Gerät nicht erkannt: Das Gerät antwortet nicht auf die Typabfrage. Gerät trennen und "
            "neu anschließen.");
  // The number after the minus sign is left open: the test asks that a negative result is passed
  // on, not which one.
  EXPECT_THAT(ShownDetail(), HasSubstr("Fehlercode -"));
}

// A permission failure on this platform: the line says why access is denied
// (on Linux: the rules file) and what to do; the tool tip keeps the backend's
// own text.
#ifdef _WIN32
constexpr char kRefusedAccess[] =
    "Kein Zugriff – ein anderes Programm benutzt das Gerät. Das andere Programm beenden und "
    "das Gerät neu anschließen.";
constexpr char kRefusedAccessWhy[] = "anderes Programm";
#else
constexpr char kRefusedAccess[] =
    "Kein Zugriff – die udev-Regeln 70-kvr7.rules fehlen, oder Sie sind nicht der Benutzer am "
    "Platz. Regeln installieren, „sudo udevadm control --reload“, Gerät neu anschließen.";
// The fragment of kRefusedAccess that names the cause, used where the same failure is reported
// with another opening.
constexpr char kRefusedAccessWhy[] = "70-kvr7.rules";
#endif

// Drives the model directly, without core, view or bus, so the failure record can be filled in by
// hand and the same text is tested on both platforms.
TEST(StatusModelTest, PermissionFailureSaysWhyAndWhatToDo) {
  StatusModel model;
  RecordedFailure failure;
  failure.result = -120;
  // The reason hangs on this code, not on the result alone: -120 together with error 170 means a
  // busy device instead.
  failure.error_code = platform::ERROR_ACCESS_DENIED;
  failure.error_text =
      "Opening /dev/bus/usb/001/004 failed. You have no permission to use this USB device. "
      "Install the udev rules file 70-kvr7.rules (...), run 'udevadm control --reload', then "
      "unplug and re-plug the device.";
  // Bound as a reference, so its checks stand before the next call on the model, which may change
  // what it refers to.
  const UpdaterStatus& shown = model.TypeUnknown(failure);
  EXPECT_EQ(shown.kind, StatusKind::kFailed);
  EXPECT_EQ(Utf8(shown.text), std::string("Gerät nicht erkannt: ") + kRefusedAccess);
  EXPECT_EQ(Utf8(shown.detail), failure.error_text + "\nFehlercode -120, Systemfehler 5");
  // The same during an update.
  EXPECT_THAT(Utf8(model.UpdateFailed(failure).text),
              AllOf(StartsWith("Update fehlgeschlagen: Kein Zugriff"), HasSubstr(kRefusedAccessWhy)));
}

// ---- the running update ----------------------------------------------------------------

TEST_F(StatusTest, TransferProgressRisesMonotonicallyToOneHundredPercent) {
  StartSuitable();
  const uint64_t body = 64912;
  Report(UpdateStep::kSendingHeader);
  // Reports 0, 8192 and so on up to 57344, which is 88 % of 64912; the next step, 65536, is past
  // the end. The full count therefore needs its own report after the loop to reach 100.
  for (uint64_t done = 0; done < body; done += 8192) {
    Report(UpdateStep::kSendingBody, done, body);
    // 16384 bytes are 25 %, 8192 only 12 %. If the late report were shown as it is, the bar would
    // jump back and the sorted check below would fail.
    if (done == 16384) Report(UpdateStep::kSendingBody, 8192, body);  // a late report
  }
  Report(UpdateStep::kSendingBody, body, body);

  std::vector<int> percents;
  for (const UpdaterStatus& status : view_.statuses) {
    EXPECT_EQ(status.kind, StatusKind::kWorking);
    EXPECT_EQ(status.seconds_left, -1);
    percents.push_back(status.percent);
  }
  ASSERT_GE(percents.size(), 2u);
  // The header was reported before the body, so a status without a percentage (-1) from that step
  // would show up here.
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  // is_sorted accepts equal neighbours, so repeating a percentage is allowed and only a fall is an
  // error.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(ShownText(), "Firmware wird übertragen … 100 %");
  EXPECT_EQ(ShownDetail(), "Bitte warten und das Gerät nicht trennen.");

  // Past the body the bar goes away.
  Report(UpdateStep::kVerifying);
  EXPECT_EQ(Shown().percent, -1);
  EXPECT_EQ(ShownText(), "Übertragung wird geprüft …");
}

TEST_F(StatusTest, EachWaitCountsDownInWholeSeconds) {
  StartSuitable();
  struct Wait {
    UpdateStep step;
    uint32_t remaining_ms;
    int seconds;
    const char* text;
  };
  // Seconds are rounded up: 14900 ms gives 15, 8050 gives 9 and 100 gives 1, so 0 appears only
  // when no time is left. The second wait starts again at 15 after the first reached 1; unlike the
  // percentage, the countdown may rise when the step changes.
  const Wait waits[] = {
      {UpdateStep::kWaitingRemoval, 15000, 15, "Gerät startet neu … noch 15 s"},
      {UpdateStep::kWaitingRemoval, 14900, 15, "Gerät startet neu … noch 15 s"},
      {UpdateStep::kWaitingRemoval, 12000, 12, "Gerät startet neu … noch 12 s"},
      {UpdateStep::kWaitingRemoval, 100, 1, "Gerät startet neu … noch 1 s"},
      {UpdateStep::kWaitingReturn, 15000, 15, "Warten auf das neu gestartete Gerät … noch 15 s"},
      {UpdateStep::kWaitingReturn, 8050, 9, "Warten auf das neu gestartete Gerät … noch 9 s"},
      {UpdateStep::kWaitingReturn, 0, 0, "Warten auf das neu gestartete Gerät … noch 0 s"},
  };
  for (const Wait& wait : waits) {
    Report(wait.step, 0, 0, wait.remaining_ms);
    EXPECT_EQ(Shown().kind, StatusKind::kWorking);
    EXPECT_EQ(Shown().seconds_left, wait.seconds) << wait.remaining_ms;
    EXPECT_EQ(ShownText(), wait.text);
    EXPECT_EQ(Shown().percent, -1);
  }
  Report(UpdateStep::kReadingState);
  EXPECT_EQ(Shown().seconds_left, -1);
  EXPECT_EQ(ShownText(), "Gerät ist zurück, die neue Firmware wird geprüft …");
}

TEST_F(StatusTest, SuccessfulUpdateWorksThroughToTheNewVersion) {
  StartSuitable();
  // The whole procedure, waits included, has run when this returns, so the list then holds the
  // complete sequence of statuses.
  ClickUpdate();
  ASSERT_GE(view_.statuses.size(), 2u);
  // Everything but the last status must be kWorking, so a premature success or a passing failure
  // is caught. Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < view_.statuses.size(); ++i) {
    EXPECT_EQ(view_.statuses[i].kind, StatusKind::kWorking) << Utf8(view_.statuses[i].text);
  }
  EXPECT_EQ(Shown().kind, StatusKind::kDone);
  EXPECT_EQ(ShownText(), "Update erfolgreich: das Gerät läuft mit Firmware 2.2.512.");
  EXPECT_THAT(ShownDetail(), IsEmpty());
}

TEST_F(StatusTest, DeviceThatComesBackWithOldFirmwareIsAFailure) {
  // 2.0.326 is neither the version before the update (2.1.400) nor the new one, so the message can
  // only be right if the version is read again after the device returns.
  StartSuitable(R"({"returns_as": {"firmware": "2.0.326"}})");
  ClickUpdate();
  EXPECT_EQ(Shown().kind, StatusKind::kFailed);
  EXPECT_EQ(ShownText(), "Update fehlgeschlagen: das Gerät meldet Firmware 2.0.326 statt der neuen.");
}

// ---- a failed update -----------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* keys;
  const char* reason;  // contained in the line
  const char* detail;  // contained in the tool tip
};

class UpdateFailure : public StatusTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailure, GivesTheReasonInOneLineAndTheDiagnosticsInTheToolTip) {
  const FailureCase& c = GetParam();
  // The helper asserts that the button is enabled, so each case's fault must leave the start-up
  // check intact and strike only after the click.
  StartSuitable(c.keys);
  ClickUpdate();
  // After a failure the core no longer holds a device, which fits the request to reconnect that
  // ends the line.
  ASSERT_FALSE(HasDevice());
  EXPECT_EQ(Shown().kind, StatusKind::kFailed);
  EXPECT_THAT(ShownText(), AllOf(StartsWith("Update fehlgeschlagen: "), HasSubstr(c.reason),
                                 EndsWith("Gerät trennen und neu anschließen.")));
  // Line breaks belong in the detail, where one separates the driver's text from the codes.
  EXPECT_EQ(ShownText().find('\n'), std::string::npos);
  EXPECT_THAT(ShownDetail(), HasSubstr(c.detail));
  EXPECT_EQ(Shown().percent, -1);
  EXPECT_EQ(Shown().seconds_left, -1);
}

// Both restart cases end in -108 and are told apart by wording in TimeOutNamesTheWaitThatRanOut.
// CheckValuesDisagree and SwapInitFails share result and reason too; only the detail, with system
// error 31, shows that the second failed at the driver.
INSTANTIATE_TEST_SUITE_P(
    Failures, UpdateFailure,
    ::testing::Values(
        FailureCase{"NeverLeaves", R"({"never_leaves": true})", "Neustart", "Fehlercode -108"},
        FailureCase{"NeverReturns", R"({"never_returns": true})", "Neustart", "Fehlercode -108"},
        FailureCase{"CheckValuesDisagree", R"({"check_values": [5, 6]})",
                    "Das Gerät hat nicht wie erwartet geantwortet.", "Fehlercode -106"},
        // A request that fails at the driver: the driver's own text is kept.
        FailureCase{"SwapInitFails",
                    R"({"faults": [{"request": "0xe1", "value": 16, "index": 1, "fail": true}]})",
                    "Das Gerät hat nicht wie erwartet geantwortet.",
                    "not functioning.\nFehlercode -106, Systemfehler 31"},
        FailureCase{"BulkStalls", R"({"bulk_stall_after": 8192})",
                    "Die Datenübertragung ist ins Stocken geraten.", "Fehlercode -133"}),
    [](const auto& info) { return std::string(info.param.name); });

// Which wait ran out decides the wording of a time-out.
TEST(StatusModelTest, TimeOutNamesTheWaitThatRanOut) {
  // One and the same record serves both halves, so a difference in wording can only come from the
  // step the model saw last.
  RecordedFailure timeout;
  timeout.result = -108;
  StatusModel model;
  model.UpdateStarted();
  UpdateProgress wait;
  wait.step = UpdateStep::kWaitingRemoval;
  model.Progress(wait);
  EXPECT_THAT(Utf8(model.UpdateFailed(timeout).text),
              HasSubstr("nicht zum Neustart abgemeldet (15 s gewartet)"));
  // Starts a new run on the same model, which must then go by the new wait and not by the one that
  // ran out before.
  model.UpdateStarted();
  wait.step = UpdateStep::kWaitingReturn;
  model.Progress(wait);
  EXPECT_THAT(Utf8(model.UpdateFailed(timeout).text),
              HasSubstr("nach dem Neustart nicht zurückgekehrt (15 s gewartet)"));
}

// ---- closing ------------------------------------------------------------------------------

TEST_F(StatusTest, ClosingIsRefusedWithAReasonOnlyWhileTheUpdateRuns) {
  StartSuitable();
  EXPECT_TRUE(core_->RequestClose());
  EXPECT_THAT(TakeBoxes(), IsEmpty());

  // The user closes the window during the procedure's wait.
  int refused = 0;
  int asked = 0;
  // The click does not return until the update is over, so the pump hook is the way to ask for
  // closing in the middle of it. It counts every request and every refusal.
  platform::MessageQueue::Instance().SetPumpHook([&] {
    ++asked;
    if (!core_->RequestClose()) ++refused;
  });
  ClickUpdate();
  // The queue is a singleton that outlives this test, while the hook refers to local counters; it
  // must be removed before they go out of scope.
  platform::MessageQueue::Instance().SetPumpHook({});
  // Without a single request, the comparison of refused and asked would pass as 0 == 0 and prove
  // nothing.
  ASSERT_GT(asked, 0);
  EXPECT_EQ(refused, asked);
  const std::vector<std::string> boxes = TakeBoxes();
  // One message box per refused request. Fatal on a mismatch, because front() below needs at least
  // one entry.
  ASSERT_EQ(boxes.size(), static_cast<size_t>(asked));
  EXPECT_EQ(boxes.front(),
            "KVR7 Firmware Update: Das Update läuft noch. Bitte warten, bis es beendet ist, und "
            "das Gerät nicht trennen.");
  // The update went on and finished.
  EXPECT_THAT(Log(), ::testing::Contains(kNextDevice));

  // The refusal ends with the update: closing is allowed again and adds no box, the earlier ones
  // having been taken out above.
  EXPECT_TRUE(core_->RequestClose());
  EXPECT_THAT(TakeBoxes(), IsEmpty());
}

}  // namespace
