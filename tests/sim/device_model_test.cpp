// A device of another model on the simulated bus: the bus and both driver
// faces serve any DeviceModel, so a new kind of device is one class.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/last_error.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "sim/device_model.h"
#include "sim/legacy_ioctl.h"

namespace sim {
namespace {

// A small device: vendor IN request 0x10 answers "ok!", vendor OUT request
// 0x20 restarts it, one bulk OUT endpoint 0x01 takes everything.
class RelayDevice : public DeviceModel {
 public:
  static constexpr uint8_t kOutEndpoint = 0x01;

  // The interface class decides which driver face serves the device; the two tests below use the
  // same model with one class each.
  RelayDevice(std::string name, InterfaceClass interface_class)
      : DeviceModel(std::move(name)), interface_class_(interface_class) {}

  // The restart test depends on the two times: the device leaves after 20 ms and is back 40 ms
  // later.
  Profile profile() const override {
    Profile profile;
    profile.interface_class = interface_class_;
    profile.port = "7-3";
    profile.driver_version = {5, 4, 3};
    profile.leave_ms = 20;
    profile.return_ms = 40;
    return profile;
  }
  // Returns the number of bytes answered, or -1 for a request the device does not know. Answers
  // are cut to the caller's length, so a short buffer is never overrun.
  int Control(const platform::UsbSetupPacket& setup, uint8_t* data, uint32_t length) override {
    int result = -1;
    // The standard USB request for the device descriptor: request 6, with descriptor type 1 in the
    // high byte of the value and index 0 in the low byte.
    if (setup.RequestType == 0x80 && setup.Request == 6 && setup.Value == 0x0100) {
      const std::vector<uint8_t> descriptor = DeviceDescriptor();
      result = static_cast<int>(std::min<std::size_t>(length, descriptor.size()));
      std::memcpy(data, descriptor.data(), static_cast<std::size_t>(result));
    } else if (setup.RequestType == 0xC0 && setup.Request == 0x10) {
      result = static_cast<int>(std::min<uint32_t>(length, 3));
      std::memcpy(data, "ok!", static_cast<std::size_t>(result));
    } else if (setup.RequestType == 0x40 && setup.Request == 0x20) {
      result = 0;
    }
    // Numbers are traced in decimal, so request 0x10 answered with three bytes reads "@ r control
    // 16 -> 3".
    Trace("@ " + name() + " control " + std::to_string(setup.Request) + " -> " +
          std::to_string(result));
    // The result check matters: request 0x20 with any type other than 0x40 leaves -1 and must not
    // restart the device.
    if (setup.Request == 0x20 && result == 0) ReportRestart();
    Charge(kControlCostMs);
    return result;
  }
  // The time is charged even when the endpoint is wrong and the transfer is refused.
  int BulkOut(uint8_t endpoint, const uint8_t*, uint32_t length) override {
    Charge(BulkCostMs(length));
    return endpoint == kOutEndpoint ? static_cast<int>(length) : -1;
  }
  int BulkIn(uint8_t, uint8_t*, uint32_t, bool) override { return -1; }
  // The position in this list is the pipe index used by both faces: index 0 is the OUT endpoint
  // and index 1 does not exist.
  std::vector<EndpointInfo> Endpoints(uint8_t setting) const override {
    if (setting != 0) return {};
    return {{kOutEndpoint, kTransferBulk, 64, 0}};
  }
  uint8_t AlternateSettingCount() const override { return 1; }
  // The legacy test relies on the size of 18 and on the 0x78 at offset 10.
  std::vector<uint8_t> DeviceDescriptor() const override {
    return {18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
  }
  std::vector<uint8_t> ConfigurationDescriptor() const override {
    return {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
  }
  void Leave() override { Trace("@ " + name() + " away"); }
  void Reenumerate() override { Trace("@ " + name() + " back"); }
  // Counted rather than traced, so the first plug-in leaves no line in the expected trace.
  void PowerOn() override { ++power_ons; }

  int power_ons = 0;

 private:
  InterfaceClass interface_class_;
};

TEST(DeviceModel, AnotherModelIsListedOpenedThroughTheLegacyFaceAndRestarts) {
  SimEnvironment env;
  auto relay = std::make_shared<RelayDevice>("r", InterfaceClass::kLegacy);
  env.bus.Add(relay);
  env.bus.Plug("r");
  EXPECT_EQ(relay->power_ons, 1);
  EXPECT_EQ(env.bus.Find("r"), nullptr);  // not of the family's firmware
  EXPECT_EQ(env.bus.Share("r"), relay);

  std::vector<UnicodeString> paths;
  ASSERT_TRUE(env.backend.Listing().ListInterfaces(LegacyInterfaceClassGuid(), &paths));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(platform::Narrow(paths[0]), "/Sim/USB/Port-7-3");

  // The path is lower-cased on purpose: opening has to find "/Sim/USB/Port-7-3" whatever its case.
  auto file = env.backend.Legacy().Open(platform::LowerPath(paths[0]));
  ASSERT_NE(file, nullptr);
  uint32_t returned = 0;
  uint8_t descriptor[18] = {};
  ASSERT_TRUE(file->DeviceIoControl(legacy::kGetDeviceDescriptor, nullptr, 0, descriptor, 18,
                                    &returned));
  EXPECT_EQ(returned, 18u);
  EXPECT_EQ(descriptor[10], 0x78);
  // Byte 4 carries the request number. Byte 0 is 1 here, where a reply is expected, and 0 in the
  // restart block below, which has none.
  const uint8_t query[10] = {1, 2, 0, 0, 0x10, 0, 0, 0, 0, 0};
  char reply[8] = {};
  ASSERT_TRUE(file->DeviceIoControl(legacy::kVendorRequest, query, 10, reply, 8, &returned));
  // The returned count is the device's 3, not the buffer's 8, and sets the length of the string.
  EXPECT_EQ(std::string(reply, returned), "ok!");
  std::vector<uint8_t> version(legacy::kVersionRecordSize);
  ASSERT_TRUE(file->DeviceIoControl(legacy::kVersion, nullptr, 0, version.data(),
                                    legacy::kVersionRecordSize, &returned));
  EXPECT_EQ(version[legacy::kVersionOffsetMajor], 5);
  // A pipe index, not an endpoint address: 0 selects the first entry of Endpoints(0), which is
  // endpoint 0x01.
  int32_t pipe = 0;  // the endpoint order of setting 0
  uint8_t block[100] = {};
  ASSERT_TRUE(file->DeviceIoControl(legacy::kBulkWrite, &pipe, 4, block, 100, &returned));
  EXPECT_EQ(returned, 100u);

  // A restart request: the bus takes leave and return times from the profile.
  const uint64_t start = env.clock.ElapsedMs();
  const uint8_t restart[10] = {0, 2, 0, 0, 0x20, 0, 0, 0, 0, 0};
  ASSERT_TRUE(file->DeviceIoControl(legacy::kVendorRequest, restart, 10, nullptr, 0, &returned));
  // The request itself has already taken 1 ms, so 19 more bring the clock to start + 20, the
  // moment the device must be gone.
  env.clock.Advance(20 - 1);
  EXPECT_FALSE(env.bus.IsPlugged("r"));
  EXPECT_EQ(env.clock.ElapsedMs(), start + 20);
  env.clock.Advance(40);
  EXPECT_TRUE(env.bus.IsPlugged("r"));
  // The version query and the bulk write are missing from the trace because neither goes through
  // Control.
  EXPECT_EQ(env.bus.TakeTrace(),
            (std::vector<std::string>{"@ r control 6 -> 18", "@ r control 16 -> 3",
                                      "@ r control 32 -> 0", "@ r away", "@ r back"}));
  // The handle of the earlier session stays dead.
  EXPECT_FALSE(file->DeviceIoControl(legacy::kVendorRequest, query, 10, reply, 8, &returned));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DEVICE_NOT_CONNECTED);
}

TEST(DeviceModel, AnotherModelOpensThroughTheGenericFace) {
  SimEnvironment env;
  env.bus.Add(std::make_shared<RelayDevice>("r", InterfaceClass::kWinUsb));
  env.bus.Plug("r");
  auto file = env.backend.Usb().Open(env.bus.PathOf("r"));
  ASSERT_NE(file, nullptr);
  auto usb = file->Initialize();
  ASSERT_NE(usb, nullptr);
  platform::PipeInformation pipe{};
  ASSERT_TRUE(usb->QueryPipe(0, 0, &pipe));
  EXPECT_EQ(pipe.PipeId, RelayDevice::kOutEndpoint);
  EXPECT_FALSE(usb->QueryPipe(0, 1, &pipe));
  uint8_t reply[3] = {};
  uint32_t n = 0;
  ASSERT_TRUE(usb->ControlTransfer({0xC0, 0x10, 0, 0, 3}, reply, 3, &n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), n), "ok!");
  // 9000 bytes are 140 full packets of 64 plus 40 bytes, so the count must also be right for a
  // transfer that ends in a short packet.
  std::vector<uint8_t> body(9000);
  ASSERT_TRUE(usb->WritePipe(RelayDevice::kOutEndpoint, body.data(), 9000, &n));
  EXPECT_EQ(n, 9000u);
  // The legacy face refuses a device the generic driver serves.
  auto legacy_file = env.backend.Legacy().Open(env.bus.PathOf("r"));
  // Opening succeeds even for this device; the refusal only shows at the first request.
  ASSERT_NE(legacy_file, nullptr);
  EXPECT_FALSE(legacy_file->DeviceIoControl(legacy::kVendorRequest, nullptr, 0, nullptr, 0, &n));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace sim
