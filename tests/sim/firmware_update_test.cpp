// The device's side of both update procedures: swap (application) and
// loader, the check record, the status sequence, restarts and what the
// device runs when it comes back.
#include <gtest/gtest.h>

#include <vector>

#include "device_test_util.h"
#include "sim/device_protocol.h"
#include "sim/firmware_model.h"
#include "sim/image_info.h"

namespace sim {
namespace {

namespace p = protocol;
using testing::Le32;
using testing::SendBody;
using testing::VendorIn;
using testing::VendorOut;

// Plays the host through complete and broken updates and checks what the device reports and what
// it runs afterwards. The fixture holds one device and a restart counter: Make builds the device,
// SwapUpdate brings it to the end of the body, and Status and CheckValues read its answers over
// control requests. A swap goes init, header, body, finish, start; the loader needs just header,
// body and restart. A restart request only raises the counter, and the new firmware or program
// state appears once the test calls Reenumerate.
constexpr uint32_t kBodyLength = 64976 - 64;
const Version kNewVersion{2, 2, 512};

class UpdateTest : public ::testing::Test {
 protected:
  // Has to run before any other helper, since device_ is null until then. A second call replaces
  // the device and so drops its open swap and received data, but restarts_ goes on counting.
  void Make(DeviceConfig config = {}) {
    device_ = std::make_unique<FirmwareModel>(std::move(config));
    device_->SetRestartHandler([this] { ++restarts_; });
  }
  // The status is the first of four reply bytes. at() throws on a stalled, empty reply, which
  // fails the test instead of reading past the end.
  uint8_t Status() { return VendorIn(*device_, p::kUpdate, 255, 0, 4).bytes.at(0); }
  std::pair<uint32_t, uint32_t> CheckValues() {
    const auto r = VendorIn(*device_, p::kQuery, 16, 4, 64);
    EXPECT_EQ(r.result, 29);
    return {Le32(r.bytes, 8), Le32(r.bytes, 12)};
  }
  // The swap procedure as the updater runs it, up to the start request.
  void SwapUpdate(const std::vector<uint8_t>& image) {
    ASSERT_EQ(VendorOut(*device_, p::kPrepare, 13, 0), 0);
    ASSERT_EQ(VendorOut(*device_, p::kStop, 0, 0), 0);
    ASSERT_EQ(VendorIn(*device_, p::kUpdate, 16, 1, 64).result, 3);
    // The 64-byte header goes out with one byte of the body behind it. That byte is not counted as
    // body, which is why the bulk transfer starts again at offset 64 and bytes_received still ends
    // at exactly the body length.
    ASSERT_EQ(VendorOut(*device_, p::kUpdate, 16, 0,
                        std::vector<uint8_t>(image.begin(), image.begin() + 65)),
              65);
    ASSERT_EQ(Status(), p::kStatusReady);
    // Swap finish and start are left to the caller, so tests can omit either one.
    SendBody(*device_, image.data() + 64, image.size() - 64);
  }

  std::unique_ptr<FirmwareModel> device_;
  int restarts_ = 0;
  const std::vector<uint8_t> image_ = MakeImage(kNewVersion, "05.09.2024", kBodyLength);
};

TEST_F(UpdateTest, SwapUpdateInstallsTheImagesVersion) {
  Make();
  EXPECT_EQ(Status(), p::kStatusIdle);
  SwapUpdate(image_);
  EXPECT_EQ(device_->state().bytes_received, kBodyLength);
  EXPECT_EQ(Status(), p::kStatusFinished);
  const auto [first, second] = CheckValues();
  // Equal values mean the body matches its header; the check against zero rules out two values
  // that were simply never set.
  EXPECT_EQ(first, second);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(VendorOut(*device_, p::kControl, 2, 200), 0);
  EXPECT_EQ(VendorIn(*device_, p::kUpdate, 16, 2, 64).result, 3);
  EXPECT_TRUE(device_->state().image_committed);
  // Swap finish commits the image but does not restart the device; that takes the start request,
  // index 3.
  EXPECT_EQ(restarts_, 0);
  VendorIn(*device_, p::kUpdate, 16, 3, 64);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(device_->state().running_version, (Version{2, 1, 400}));  // until it reboots
  device_->Reenumerate();
  EXPECT_EQ(device_->state().running_version, kNewVersion);
  EXPECT_EQ(device_->state().running_date, "05.09.2024");
  const auto text = VendorIn(*device_, p::kQuery, 4, 0, 64);
  EXPECT_EQ(std::string(text.bytes.begin(), text.bytes.end() - 1), "KVR7 2.2.512");
  EXPECT_EQ(Status(), p::kStatusIdle);
  EXPECT_FALSE(device_->state().swap_open);
}

TEST_F(UpdateTest, StatusIsBusyWhileTheBodyArrives) {
  Make();
  ASSERT_EQ(VendorIn(*device_, p::kUpdate, 16, 1, 64).result, 3);
  EXPECT_EQ(Status(), p::kStatusReady);  // ready once the swap is open
  VendorOut(*device_, p::kUpdate, 16, 0, std::vector<uint8_t>(image_.begin(), image_.begin() + 65));
  // 8192 of 64912 bytes leave the device busy; the remaining 56720 finish the update.
  SendBody(*device_, image_.data() + 64, 8192);
  EXPECT_EQ(Status(), p::kStatusBusy);
  SendBody(*device_, image_.data() + 64 + 8192, kBodyLength - 8192);
  EXPECT_EQ(Status(), p::kStatusFinished);
}

TEST_F(UpdateTest, AlteredOrLostBodyBytesMakeTheCheckValuesDisagree) {
  Make();
  std::vector<uint8_t> flipped = image_;
  flipped[64 + 1000] ^= 0x01;
  SwapUpdate(flipped);
  const auto [first, second] = CheckValues();
  EXPECT_NE(first, second);
  EXPECT_NE(second, 0u);

  // A fresh device, so nothing of the first update carries over. With the last byte missing the
  // body never completes: the status stays busy and the check values differ as well.
  Make();
  std::vector<uint8_t> short_image(image_.begin(), image_.end() - 1);
  SwapUpdate(short_image);
  EXPECT_EQ(Status(), p::kStatusBusy);
  const auto [first2, second2] = CheckValues();
  EXPECT_NE(first2, second2);
}

TEST_F(UpdateTest, BadImageIsNotReportedAsNewFirmware) {
  Make();
  std::vector<uint8_t> flipped = image_;
  flipped[64 + 5] ^= 0x80;
  SwapUpdate(flipped);
  // Swap finish does not commit an image whose body fails the check. The start request still
  // restarts the device, which then comes back as the application with its old version.
  VendorIn(*device_, p::kUpdate, 16, 2, 64);
  EXPECT_FALSE(device_->state().image_committed);
  VendorIn(*device_, p::kUpdate, 16, 3, 64);
  EXPECT_EQ(restarts_, 1);
  device_->Reenumerate();
  EXPECT_EQ(device_->state().running_version, (Version{2, 1, 400}));
  EXPECT_EQ(device_->state().program_state, ProgramState::kApplication);
}

// A complete and correct body is not enough: without the commit made by swap finish, the restart
// brings back the old version.
TEST_F(UpdateTest, StartWithoutSwapFinishKeepsTheOldFirmware) {
  Make();
  SwapUpdate(image_);
  VendorIn(*device_, p::kUpdate, 16, 3, 64);
  device_->Reenumerate();
  EXPECT_EQ(device_->state().running_version, (Version{2, 1, 400}));
}

// The application takes data only while its swap is open: body bytes sent
// after the swap finish are dropped, and the update stays incomplete.
TEST_F(UpdateTest, BodyAfterSwapFinishIsNotTaken) {
  Make();
  ASSERT_EQ(VendorIn(*device_, p::kUpdate, 16, 1, 64).result, 3);
  VendorOut(*device_, p::kUpdate, 16, 0, std::vector<uint8_t>(image_.begin(), image_.begin() + 65));
  SendBody(*device_, image_.data() + 64, 8192);
  ASSERT_EQ(VendorIn(*device_, p::kUpdate, 16, 2, 64).result, 3);
  EXPECT_FALSE(device_->state().image_committed);
  SendBody(*device_, image_.data() + 64 + 8192, kBodyLength - 8192);
  EXPECT_EQ(device_->state().bytes_received, 8192u);
  EXPECT_FALSE(device_->state().image_complete);
  // Swap finish closed the swap, so the status is idle and not busy, even though the body is
  // incomplete.
  EXPECT_EQ(Status(), p::kStatusIdle);
}

// The two values differ on purpose of the protocol's check: a host that compares them cannot take
// an unchecked device for a good update.
TEST_F(UpdateTest, CheckRecordWithoutHeaderSaysNotChecked) {
  Make();
  const auto [first, second] = CheckValues();
  EXPECT_EQ(first, 0xFFFFFFFFu);
  EXPECT_EQ(second, 0u);
}

TEST_F(UpdateTest, ForcedCheckValuesReplaceOnlyTheReply) {
  DeviceConfig config;
  config.check_values = std::make_pair(5u, 6u);
  Make(config);
  SwapUpdate(image_);
  // The forced pair disagrees although the body is intact, so a host sees a failed check while the
  // model itself still counts the image as complete.
  EXPECT_EQ(CheckValues(), std::make_pair(5u, 6u));
  EXPECT_TRUE(device_->state().image_complete);
}

// No swap init comes first and no swap finish is needed: the header is accepted at once, here as
// exactly 64 bytes, and control 3 with index 3 restarts into the new image.
TEST_F(UpdateTest, LoaderTakesHeaderAtAnyTimeAndBootsTheNewFirmware) {
  DeviceConfig config;
  config.program_state = ProgramState::kLoader;
  Make(config);
  EXPECT_EQ(Status(), p::kStatusIdle);
  ASSERT_EQ(VendorOut(*device_, p::kControl, 2, 3), 0);
  ASSERT_EQ(VendorOut(*device_, p::kUpdate, 16, 0,
                      std::vector<uint8_t>(image_.begin(), image_.begin() + 64)),
            64);
  EXPECT_EQ(Status(), p::kStatusReady);  // ready once a header has arrived
  SendBody(*device_, image_.data() + 64, kBodyLength);
  EXPECT_EQ(Status(), p::kStatusFinished);
  ASSERT_EQ(VendorOut(*device_, p::kControl, 3, 3), 0);
  EXPECT_EQ(restarts_, 1);
  device_->Reenumerate();
  EXPECT_EQ(device_->state().program_state, ProgramState::kApplication);
  EXPECT_EQ(device_->state().running_version, kNewVersion);
  EXPECT_EQ(VendorIn(*device_, p::kQuery, 16, 0, 64).bytes.at(4), p::kStateApplication);
}

TEST_F(UpdateTest, LoaderWithIncompleteImageStaysInTheLoader) {
  DeviceConfig config;
  config.program_state = ProgramState::kLoader;
  Make(config);
  VendorOut(*device_, p::kUpdate, 16, 0, std::vector<uint8_t>(image_.begin(), image_.begin() + 64));
  // 10000 of 64912 bytes leave nothing bootable, so the restart ends in the loader again and the
  // host can retry.
  SendBody(*device_, image_.data() + 64, 10000);
  VendorOut(*device_, p::kControl, 3, 3);
  device_->Reenumerate();
  EXPECT_EQ(device_->state().program_state, ProgramState::kLoader);
  EXPECT_EQ(VendorIn(*device_, p::kQuery, 16, 0, 64).bytes.at(4), 0);
}

TEST_F(UpdateTest, RestartIntoTheLoaderAndBack) {
  Make();
  // Index 2 restarts into the loader, where index 3 is the ordinary restart. The application's
  // version is still reported from there.
  ASSERT_EQ(VendorOut(*device_, p::kControl, 3, 2), 0);
  EXPECT_EQ(restarts_, 1);
  device_->Reenumerate();
  EXPECT_EQ(device_->state().program_state, ProgramState::kLoader);
  EXPECT_EQ(device_->state().running_version, (Version{2, 1, 400}));
}

TEST_F(UpdateTest, HeaderTooShortOrUnknownIsNotAccepted) {
  Make();
  VendorIn(*device_, p::kUpdate, 16, 1, 64);
  // One byte short of the 64-byte header.
  EXPECT_EQ(VendorOut(*device_, p::kUpdate, 16, 0, std::vector<uint8_t>(63, 0)), -1);
  // An image of another format: the swap stays ready, but nothing finishes.
  EXPECT_EQ(VendorOut(*device_, p::kUpdate, 16, 0, std::vector<uint8_t>(65, 0x11)), 65);
  // The header counts as received but could not be parsed, so received_header stays empty and the
  // body bytes that follow leave the status at busy.
  EXPECT_TRUE(device_->state().header_received);
  EXPECT_FALSE(device_->state().received_header.has_value());
  std::vector<uint8_t> body(1000, 1);
  SendBody(*device_, body.data(), body.size());
  EXPECT_EQ(Status(), p::kStatusBusy);
}

// With a body length of 0 the header alone completes the image, without any bulk transfer.
TEST_F(UpdateTest, EmptyBodyIsFinishedAtOnce) {
  Make();
  const auto empty = MakeImage(kNewVersion, "05.09.2024", 0);
  VendorIn(*device_, p::kUpdate, 16, 1, 64);
  VendorOut(*device_, p::kUpdate, 16, 0, empty);
  EXPECT_EQ(Status(), p::kStatusFinished);
}

TEST_F(UpdateTest, BulkAcceptLimitsEachTransfer) {
  DeviceConfig config;
  config.bulk_accept = 4096;
  Make(config);
  VendorIn(*device_, p::kUpdate, 16, 1, 64);
  VendorOut(*device_, p::kUpdate, 16, 0, std::vector<uint8_t>(image_.begin(), image_.begin() + 65));
  // The device takes 4096 of the 8192 bytes offered, and bytes_received grows by what was taken.
  EXPECT_EQ(device_->BulkOut(protocol::kBulkOutEndpoint, image_.data() + 64, 8192), 4096);
  EXPECT_EQ(device_->state().bytes_received, 4096u);
}

TEST_F(UpdateTest, BulkStallAfterTakesNothingMoreInThisUpdate) {
  DeviceConfig config;
  config.bulk_stall_after = 10000;
  Make(config);
  VendorIn(*device_, p::kUpdate, 16, 1, 64);
  VendorOut(*device_, p::kUpdate, 16, 0, std::vector<uint8_t>(image_.begin(), image_.begin() + 65));
  const uint8_t* body = image_.data() + 64;
  EXPECT_EQ(device_->BulkOut(protocol::kBulkOutEndpoint, body, 8192), 8192);
  // Only 1808 bytes are left below the limit of 10000. After that a transfer returns 0 rather than
  // -1, so a host has to watch the count to notice.
  EXPECT_EQ(device_->BulkOut(protocol::kBulkOutEndpoint, body + 8192, 8192), 10000 - 8192);
  EXPECT_EQ(device_->BulkOut(protocol::kBulkOutEndpoint, body + 10000, 8192), 0);
  EXPECT_EQ(device_->state().bytes_received, 10000u);
  EXPECT_EQ(Status(), p::kStatusBusy);
}

// The change is applied after the new image is installed, so 2.0.326 wins over the image's
// 2.2.512. It is then cleared, and the second return keeps the values it set.
TEST_F(UpdateTest, ReturnsAsAppliesOnTheNextReturnOnly) {
  DeviceConfig config;
  config.returns_as = [](DeviceConfig& c) {
    c.firmware = {2, 0, 326};
    c.id_product = 7;
  };
  Make(config);
  SwapUpdate(image_);
  VendorIn(*device_, p::kUpdate, 16, 2, 64);
  VendorIn(*device_, p::kUpdate, 16, 3, 64);
  device_->Reenumerate();
  EXPECT_EQ(device_->state().running_version, (Version{2, 0, 326}));  // on top of the new image
  EXPECT_EQ(device_->config().id_product, 7);
  VendorOut(*device_, p::kControl, 3, 3);
  device_->Reenumerate();
  EXPECT_EQ(device_->state().running_version, (Version{2, 0, 326}));
  EXPECT_FALSE(device_->config().returns_as);
}

// Faults that `returns_as` brings count their calls from the return; a
// fault list the return leaves alone goes on counting.
TEST_F(UpdateTest, ReturnsAsFaultsCountFromTheReturn) {
  RequestFault stall_second;
  stall_second.request = p::kQuery;
  stall_second.value = 1;
  // from_call counts from 1, so with `calls` at 1 the fault hits the second identity request and
  // no other.
  stall_second.from_call = 2;
  stall_second.calls = 1;
  // Copied after the matching fields are set, so both faults hit the same request and differ only
  // in effect: a stall against a reply cut from 7 bytes to 6.
  RequestFault cut_second = stall_second;
  cut_second.kind = RequestFault::Kind::kReplyLen;
  cut_second.reply_len = 6;
  const auto identity = [this] { return VendorIn(*device_, p::kQuery, 1, 0, 7).result; };

  DeviceConfig config;
  config.faults = {stall_second};
  config.returns_as = [cut_second](DeviceConfig& c) { c.faults = {cut_second}; };
  Make(config);
  EXPECT_EQ(identity(), 7);
  EXPECT_EQ(identity(), -1);
  EXPECT_EQ(identity(), 7);
  VendorOut(*device_, p::kControl, 3, 3);
  device_->Reenumerate();
  EXPECT_EQ(identity(), 7);  // call 1 of the new fault
  EXPECT_EQ(identity(), 6);  // call 2: cut
  EXPECT_EQ(identity(), 7);

  DeviceConfig kept;
  kept.faults = {stall_second};
  // This return changes the firmware and leaves `faults` alone, so the one identity request before
  // the restart still counts.
  kept.returns_as = [](DeviceConfig& c) { c.firmware = {2, 0, 326}; };
  Make(kept);
  EXPECT_EQ(identity(), 7);
  VendorOut(*device_, p::kControl, 3, 3);
  device_->Reenumerate();
  EXPECT_EQ(identity(), -1);  // call 2 of the same fault
}

// Each piece of state is first moved off its resting value: swap open, timer armed, setting 1,
// restart pending. Reenumerate has to put all four back.
TEST_F(UpdateTest, ReturnResetsTheVolatileState) {
  Make();
  VendorIn(*device_, p::kUpdate, 16, 1, 64);
  VendorOut(*device_, p::kControl, 2, 200);
  device_->Control({0x01, 0x0B, 1, 0, 0}, nullptr, 0);
  VendorOut(*device_, p::kControl, 3, 3);
  device_->Reenumerate();
  const FirmwareModel::State state = device_->state();
  EXPECT_FALSE(state.swap_open);
  EXPECT_FALSE(state.timer_armed);
  EXPECT_EQ(state.alternate_setting, 0);
  EXPECT_FALSE(state.restart_pending);
}

}  // namespace
}  // namespace sim
