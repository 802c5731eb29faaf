// The device check: discovery, identification, open, version report and
// verdict, one row per outcome, as the log, the button and the device slot
// show it after the check that construction runs.
#include <gmock/gmock.h>

#include "core_fixture.h"
#include "platform/backend.h"
#include "platform/last_error.h"
#include "platform/strings.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// One row of the outcome table. The log holds the complete expected lines in order, so it also
// shows how far the check got before it stopped.
struct CheckCase {
  const char* label;
  std::vector<std::pair<const char*, const char*>> devices;  // name, device keys
  std::vector<std::string> log;
  bool connected;  // device kept and update button enabled
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Failures then print the label instead of the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.label; }

// The TEST_F cases below share this fixture but have no parameter, so they must not call GetParam.
class DeviceCheckTest : public CoreTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(DeviceCheckTest, LogButtonAndDeviceSlot) {
  const CheckCase& c = GetParam();
  // The devices are plugged before the core exists, so the check at construction finds them all
  // and no message has to be delivered.
  for (const auto& [name, keys] : c.devices) Plug(name, keys);
  Start();
  EXPECT_THAT(Log(), ElementsAreArray(c.log));
  EXPECT_EQ(ButtonEnabled(), c.connected);
  EXPECT_EQ(HasDevice(), c.connected);
  // A released device leaves no revision behind: the row with 2.3.1 on board 3 was opened and
  // reported its version, yet -1 is expected here, as with no device at all.
  EXPECT_EQ(core_->CurrentBoardRevision(), c.connected ? 6 : -1);
  EXPECT_FALSE(core_->IsUpdateRunning());
}

using namespace text;

// Versions compare part by part: 2.2.511 is below 2.2.512 and needs the update, 2.2.512 does not,
// and 2.1.9999 is still older because its minor number decides before the build. The version is
// judged before the board, so 2.3.1 on board 3 is "not required" while 2.1.9999 on board 4 is
// "unsuitable". A failing revision request also ends as unsuitable, but without a version line.
// Rows with "{}" rely on the device defaults, which the log shows as 2.1.400.
const CheckCase kCheckCases[] = {
    {"NoDevice", {}, {kNoDevice}, false},
    {"OneUnderEachClass",
     {{"a", R"({"class": "legacy"})"}, {"b", R"({"class": "winusb"})"}},
     {SeveralDevices(2)}, false},
    {"TwoWinUsbNoLegacy", {{"a", "{}"}, {"b", "{}"}}, {SeveralDevices(2)}, false},
    {"ThreeDevices",
     {{"a", "{}"}, {"b", R"({"class": "legacy"})"}, {"c", R"({"class": "legacy"})"}},
     {SeveralDevices(3)}, false},
    // The alternative legacy class is not searched by the check.
    {"AltLegacyNotSearched", {{"a", R"({"class": "alt-legacy"})"}}, {kNoDevice}, false},
    {"DescriptorUnreadable",
     {{"a", R"({"faults": [{"request": 6, "value": "0x0100", "fail": true}]})"}},
     {kOneDevice, kTypeUnknown}, false},
    {"ForeignProduct4", {{"a", R"({"idProduct": 4})"}}, {kOneDevice, kForeign}, false},
    {"ForeignProduct0x103", {{"a", R"({"idProduct": "0x0103"})"}},
     {kOneDevice, kForeign}, false},
    {"Product0x85IsFive", {{"a", R"({"idProduct": "0x0085"})"}},
     {kOneDevice, kConnected, Version("2.1.400"), kSuitable}, true},
    {"LegacyDriverTooOld", {{"a", R"({"class": "legacy", "driver_version": "1.9.9"})"}},
     {kOneDevice, kOpenFailed}, false},
    {"LegacySuitable", {{"a", R"({"class": "legacy"})"}},
     {kOneDevice, kConnected, Version("2.1.400"), kSuitable}, true},
    {"Exactly2_2_512", {{"a", R"({"firmware": "2.2.512"})"}},
     {kOneDevice, kConnected, Version("2.2.512"), kNotRequired}, false},
    {"NewerOnOtherBoard", {{"a", R"({"firmware": "2.3.1", "board_revision": 3})"}},
     {kOneDevice, kConnected, Version("2.3.1"), kNotRequired}, false},
    {"2_2_511Rev6", {{"a", R"({"firmware": "2.2.511"})"}},
     {kOneDevice, kConnected, Version("2.2.511"), kSuitable}, true},
    {"2_1_9999Rev4", {{"a", R"({"firmware": "2.1.9999", "board_revision": 4})"}},
     {kOneDevice, kConnected, Version("2.1.9999"), kUnsuitable}, false},
    {"RevisionRequestSaysSixIdentityFour",
     {{"a", R"({"board_revision": 4, "board_revision_value": 6})"}},
     {kOneDevice, kConnected, Version("2.1.400"), kUnsuitable}, false},
    {"RevisionReplyShortCountsAsSuccess",
     {{"a", R"({"faults": [{"request": "0xdf", "value": 17, "reply_len": 3}]})"}},
     {kOneDevice, kConnected, Version("2.1.400"), kSuitable}, true},
    {"RevisionRequestFails",
     {{"a", R"({"faults": [{"request": "0xdf", "value": 17, "fail": true}]})"}},
     {kOneDevice, kConnected, kUnsuitable}, false},
    {"BuildZero", {{"a", R"({"firmware": "2.1.0", "date": "01.02.2003"})"}},
     {kOneDevice, kConnected, Version("2.1.0", "01.02.2003"), kSuitable}, true},
    // Control characters and line breaks in the device's date text become
    // spaces: the version line stays one line.
    {"DateWithControlCharacters", {{"a", R"({"date": "01.02\r\n2003\t\u0085\u2028x"})"}},
     {kOneDevice, kConnected, Version("2.1.400", "01.02  2003   x"), kSuitable}, true},
};

// The label becomes part of the test name, so a new row needs a unique one made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, DeviceCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A listing whose first class cannot be listed at all; everything else is
// the simulated backend's.
class FailingListingBackend : public platform::Backend, public platform::DeviceListing {
 public:
  explicit FailingListingBackend(platform::Backend& inner) : inner_(inner) {}
  // Returning itself here puts ListInterfaces below in the path of the search, while the other
  // services go straight to the wrapped backend.
  platform::DeviceListing& Listing() override { return *this; }
  platform::DeviceNotifications& Notifications() override { return inner_.Notifications(); }
  platform::LegacyDriver& Legacy() override { return inner_.Legacy(); }
  platform::GenericUsb& Usb() override { return inner_.Usb(); }
  platform::Clock* Clock() override { return inner_.Clock(); }
  bool ListInterfaces(const platform::Guid& interface_class,
                      std::vector<UnicodeString>* paths) override {
    // Counting comes before the comparison, so fail_call is 1-based: with 2, the first search
    // reaches the wrapped backend and the second fails. A failing call sets the last error and
    // leaves paths untouched.
    ++calls;
    if (calls == fail_call) {
      platform::SetLastError(platform::ERROR_GEN_FAILURE);
      return false;
    }
    return inner_.Listing().ListInterfaces(interface_class, paths);
  }
  int calls = 0;
  int fail_call = 1;

 private:
  // Not owned; the wrapped backend must outlive this object.
  platform::Backend& inner_;
};

TEST_F(DeviceCheckTest, SearchFailureEndsTheCheckBeforeTheSecondSearch) {
  Plug("a");
  for (int failing : {1, 2}) {
    FailingListingBackend backend(platform::Current());
    backend.fail_call = failing;
    // Taken before Install, while the simulated backend is still the current one, so that it can
    // be put back.
    platform::Backend& simulated = platform::Current();
    platform::Install(&backend);
    Start();
    // The wrapper lives for one pass of the loop, so the simulated backend must be current again
    // before the pass ends.
    platform::Install(&simulated);
    EXPECT_THAT(Log(), ElementsAre(kSearchFailed)) << "failing search " << failing;
    // Equal counts prove that no search follows the failing one: one call when the first fails,
    // two when the second does.
    EXPECT_EQ(backend.calls, failing);
    EXPECT_FALSE(HasDevice());
    EXPECT_FALSE(ButtonEnabled());
    // Start builds the new core before the assignment destroys the old one. Without this reset the
    // second pass would briefly have two cores on the same view.
    core_.reset();
  }
}

TEST_F(DeviceCheckTest, ConstructionShowsTheHeaderAndReleaseNote) {
  Start();
  EXPECT_EQ(platform::Narrow(view_.header),
            "Kalvoro R7/R7M:    Firmware Update auf Version 2.2.512 vom 05.09.2024");
  EXPECT_THAT(Utf8Lines(view_.release_note),
              ElementsAre("Diese Version enthält folgende Korrekturen und Erweiterungen:",
                          "  -  Verwenden des generischen WinUSB-Treibers.", "",
                          "Falls Sie einen älteren Kalvoro besitzen, können Sie mit "
                          "dieser Software die neuen Funktionen einspielen."));
  // The header and release note have fields of their own in the view, so the log holds nothing but
  // the result of the check.
  EXPECT_THAT(Log(), ElementsAre(kNoDevice));
}

TEST_F(DeviceCheckTest, StatusLinesAppendToTheLastLineOrStartTheLog) {
  Start();
  // The user emptied the log's box.
  view_.log.clear();
  // The view's copy was emptied by hand, so the core must be told as well; Log() compares the two
  // copies.
  core_->TakeEditedLog({});
  core_->StatusAppendToLine(7, u"Schritt\t ... \t");
  core_->StatusAppendToLine(7, u"OK");
  // The empty new line is what the next append fills. Without it "fehlgeschlagen." would end up
  // behind "OK" on the first line.
  core_->StatusNewLine(7, u"");
  core_->StatusAppendToLine(7, u"fehlgeschlagen.");
  EXPECT_THAT(Log(), ElementsAre("Schritt\t ... \tOK", "fehlgeschlagen."));
}

}  // namespace

namespace {

// Number 2 is "Rev01" but 3 is "Rev03", so a name cannot be computed from its number. From 7 up
// the number itself is shown.
TEST(BoardRevisionNameTest, NamesDoNotRunInStepWithTheNumbers) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "Olimex-Board"}, {1, "Rev00"},        {2, "Rev01"},         {3, "Rev03"},
      {4, "Rev04"},        {5, "Rev05"},        {6, "Rev06"},         {7, "unknown (7)"},
      {42, "unknown (42)"}, {255, "unknown (255)"}};
  for (const auto& [revision, name] : cases) {
    // The cast makes the failure message print a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(platform::Narrow(UpdaterCore::BoardRevisionName(revision)), name) << int(revision);
  }
}

TEST_F(DeviceCheckTest, VersionReportNamesTheBoardOffTheLog) {
  Plug("a", R"({"firmware": "2.1.9999", "board_revision": 3})");
  Start();
  EXPECT_EQ(platform::Narrow(view_.board_name), "Rev03");
  EXPECT_THAT(Log(), ::testing::Not(::testing::Contains(::testing::HasSubstr("Rev03"))));
  // The device was unsuitable and released; the next check clears the name
  // with the log.
  Plug("b", R"({"idProduct": 4})");
  DeliverMessages();
  // Device "a" was released but is still plugged, so the check counts two. It stops at that count,
  // before the foreign product id of "b" could matter.
  EXPECT_THAT(Log(), ElementsAre(text::SeveralDevices(2)));
  EXPECT_EQ(platform::Narrow(view_.board_name), "");
}

}  // namespace
