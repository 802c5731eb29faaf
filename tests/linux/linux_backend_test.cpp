// The Linux backend's real libudev and libusb code against emulated device
// nodes (umockdev), each answered by the simulated firmware.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/linux/linux_backend.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "platform/types.h"
#include "sim/device_config.h"
#include "sim/device_protocol.h"
#include "sim/firmware_model.h"
#include "tests/linux/thread_without_file_capabilities.h"
#include "tests/linux/usb_testbed.h"

namespace {

namespace p = sim::protocol;
using platform::Overlapped;
using platform::U;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The three ports sit on one root hub, and their paths sort in the order A, B, C. Port C only gets
// devices plugged through PlugForeign, so a test can use it next to A and B without touching the
// class listings.
constexpr const char* kPortA = "pci0000:00/0000:00:14.0/usb1/1-2";
constexpr const char* kPortB = "pci0000:00/0000:00:14.0/usb1/1-3";
constexpr const char* kPortC = "pci0000:00/0000:00:14.0/usb1/1-4";

// Records the device-change messages dispatched to it.
class RecordingWindow : public platform::MessageTarget {
 public:
  // One accepted message, held by value, so the tests can check it after the dispatch is over.
  struct Seen {
    uintptr_t event;
    platform::Guid interface_class;
    std::string path;
  };
  // Messages of another kind, and device changes without a record in LParam, are dropped before
  // LParam is read. A test that counts `seen` therefore counts only changes that name a device.
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg != platform::WM_DEVICECHANGE || message.LParam == nullptr) return;
    seen.push_back({message.WParam, message.LParam->classguid,
                    platform::Narrow(message.LParam->name)});
  }
  std::vector<Seen> seen;
};

// Each test plugs simulated devices into the testbed and drives a fresh LinuxBackend against them.
// Bus events reach the windows only when a test calls ProcessMessages, through the hook that SetUp
// installs, so a test decides when notifications arrive. Transfers go through OpenInterface, which
// parks the file in `file_` and hands the interface to the test; that local is gone before
// TearDown drops the backend.
class LinuxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs. It then finds `backend_`
    // null, and resetting a null pointer does nothing.
    if (!bed_.active()) GTEST_SKIP() << "run under umockdev-wrapper";
    backend_ = std::make_unique<platform::LinuxBackend>();
    platform::Install(backend_.get());
    platform::MessageQueue::Instance().SetPumpHook([this] { backend_->PumpNotifications(); });
  }
  // The order matters: the hook dereferences `backend_` and the installed pointer refers to the
  // same object, so both are taken away before the backend is destroyed.
  void TearDown() override {
    platform::MessageQueue::Instance().SetPumpHook({});
    platform::Install(nullptr);
    backend_.reset();
  }

  // Returns null when either step fails, and leaves the reason in the last error for the caller to
  // print. The file has to stay in `file_` because the returned interface does not carry it. On a
  // second call the new file is opened before the old one is released, so a test that needs the
  // old one closed first resets `file_` itself.
  std::unique_ptr<platform::WinUsbInterface> OpenInterface(const std::string& path) {
    file_ = backend_->Usb().Open(platform::Widen(path));
    if (!file_) return nullptr;
    return file_->Initialize();
  }

  // The default of 512 is the bulk packet size that the pipe query test expects to read back.
  static sim::DeviceConfig Config(uint16_t max_packet = 512) {
    sim::DeviceConfig config;
    config.name = "a";
    config.max_packet_size = max_packet;
    return config;
  }

  // Members are destroyed in reverse order, so these three models outlive `bed_`, whose emulated
  // devices they answer.
  sim::FirmwareModel model_{Config()};
  sim::FirmwareModel other_{Config()};
  sim::FirmwareModel foreign_{Config()};
  UsbTestbed bed_;
  std::unique_ptr<platform::LinuxBackend> backend_;
  std::unique_ptr<platform::UsbDeviceFile> file_;
};

TEST_F(LinuxBackendTest, ListsOnlyTheDevicesBoundToTheClassByTheirLowerCasePath) {
  const std::string winusb = bed_.Plug("pci0000:00/0000:00:14.0/usb1/1-2", model_,
                                       sim::WinUsbInterfaceClassGuid());
  // The directory is created with capitals, but the path comes back in lower case: "KVR7Port/1-3"
  // becomes "/sys/devices/kvr7port/1-3". The listing has to return that same spelling.
  const std::string legacy = bed_.Plug("KVR7Port/1-3", other_, sim::LegacyInterfaceClassGuid());
  bed_.PlugForeign(kPortC, foreign_);

  // The vector starts with a line of its own to show that a listing appends to what the caller has
  // and does not clear it. This is why the later calls clear it by hand.
  std::vector<UnicodeString> paths = {u"kept line"};
  ASSERT_TRUE(backend_->Listing().ListInterfaces(sim::WinUsbInterfaceClassGuid(), &paths));
  EXPECT_THAT(paths, ElementsAre(u"kept line", platform::Widen(winusb)));
  EXPECT_EQ(winusb, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2");

  paths.clear();
  ASSERT_TRUE(backend_->Listing().ListInterfaces(sim::LegacyInterfaceClassGuid(), &paths));
  EXPECT_THAT(paths, ElementsAre(platform::Widen(legacy)));
  EXPECT_EQ(legacy, "/sys/devices/kvr7port/1-3");

  paths.clear();
  // A class that no plugged device carries gives success with an empty list, so callers cannot
  // take false to mean "none found".
  ASSERT_TRUE(backend_->Listing().ListInterfaces(sim::AltLegacyInterfaceClassGuid(), &paths));
  EXPECT_THAT(paths, IsEmpty());
}

// Devices behind hubs and on high bus numbers carry dotted and longer names
// ("1-2.3.4", "12-1.10"), interfaces a colon ("1-4:1.0"): the listing takes
// every device name and no interface, even one that carries the class
// property, and lists in the order of the paths whatever the plugging order.
TEST_F(LinuxBackendTest, ListsDevicesOfEveryNameTheKernelGivesInPathOrderAndNoInterface) {
  std::vector<UnicodeString> paths;
  ASSERT_TRUE(backend_->Listing().ListInterfaces(sim::WinUsbInterfaceClassGuid(), &paths))
      << "a bus without any device yet lists nothing, and that is no failure";
  EXPECT_THAT(paths, IsEmpty());

  // Four devices, so that the directory's own order is unlikely to be the
  // paths' order by chance.
  sim::FirmwareModel third{Config()}, fourth{Config()};
  const platform::Guid winusb = sim::WinUsbInterfaceClassGuid();
  // The plugging order is high, five, deep, three, while the sorted order is deep, three, five,
  // high. Under usb1 the names compare as 1-2, 1-3, 1-5, and "usb1/" comes before "usb12/" because
  // '/' sorts below '2'. A listing in plugging order would fail.
  const std::string high = bed_.Plug("pci0000:00/0000:00:14.0/usb12/12-1.10", model_, winusb);
  const std::string five = bed_.Plug("pci0000:00/0000:00:14.0/usb1/1-5", other_, winusb);
  const std::string deep = bed_.Plug("pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3.4", third, winusb);
  const std::string three = bed_.Plug(kPortB, fourth, winusb);
  bed_.PlugForeign(kPortC, foreign_, /*interfaces=*/2);
  // Only the interface node gets the class; its parent 1-4 stays without one. If the listing
  // matched on the property alone, a fifth path would appear.
  bed_.SetProperty(std::string(kPortC) + "/1-4:1.0", "KVR7_INTERFACE_CLASS",
                   platform::GuidToString(winusb));

  ASSERT_TRUE(backend_->Listing().ListInterfaces(winusb, &paths));
  EXPECT_THAT(paths, ElementsAre(platform::Widen(deep), platform::Widen(three),
                                 platform::Widen(five), platform::Widen(high)));
}

// The rules write the class in one text form, a hand-written rule may use
// another: the class is read from every form the GUID reader takes, and a
// text that only contains the class is not the class.
TEST_F(LinuxBackendTest, ListsADeviceByItsClassInEveryTextFormOfTheClass) {
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  const std::string braced = platform::GuidToString(sim::WinUsbInterfaceClassGuid());
  // Cuts off the first and last character, which are the braces.
  const std::string bare = braced.substr(1, braced.size() - 2);
  std::string lower = bare;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-cases every second character and leaves the rest, so letters of both cases can stand in
  // one text. Digits and hyphens pass through unchanged.
  std::string mixed = bare;
  for (size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
  // The five accepted forms vary braces and letter case. The three refused ones have one character
  // too many in front, one closing brace too many, or the first digit missing, so neither a
  // substring search nor a reader that ignores trailing text would pass.
  const struct {
    std::string text;
    bool listed;
  } cases[] = {
      {braced, true},
      {bare, true},
      {"{" + lower + "}", true},
      {lower, true},
      {mixed, true},
      {"x" + braced, false},
      {braced + "}", false},
      {bare.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The property changes while the device stays plugged, so each round also shows that the
    // listing reads the current record and keeps no answer from the round before.
    bed_.SetProperty(kPortA, "KVR7_INTERFACE_CLASS", c.text);
    std::vector<UnicodeString> paths;
    ASSERT_TRUE(backend_->Listing().ListInterfaces(sim::WinUsbInterfaceClassGuid(), &paths));
    if (c.listed) {
      EXPECT_THAT(paths, ElementsAre(platform::Widen(path)));
    } else {
      EXPECT_THAT(paths, IsEmpty());
    }
    paths.clear();
    // Asking for another class as well catches a reader that would accept any text that parses.
    ASSERT_TRUE(backend_->Listing().ListInterfaces(sim::LegacyInterfaceClassGuid(), &paths));
    EXPECT_THAT(paths, IsEmpty());
  }
}

TEST_F(LinuxBackendTest, AddAndRemoveOfAUsbDeviceReachTheWindowsOfItsClassOnly) {
  // Two windows on different classes share one backend, so every event below checks both delivery
  // to the right window and silence at the other.
  RecordingWindow winusb_window, legacy_window;
  auto& notifications = backend_->Notifications();
  platform::NotificationHandle h1 = notifications.Register(&winusb_window, sim::WinUsbInterfaceClassGuid());
  platform::NotificationHandle h2 = notifications.Register(&legacy_window, sim::LegacyInterfaceClassGuid());
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  ASSERT_GE(backend_->NotificationFd(), 0);

  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  // A device that is already present also raises events such as these two. They must not count as
  // arrivals: after all three events the window has seen exactly one message.
  bed_.Emit(kPortA, "change");
  bed_.Emit(kPortA, "bind");
  platform::ProcessMessages();
  ASSERT_EQ(winusb_window.seen.size(), 1u);
  EXPECT_EQ(winusb_window.seen[0].event, platform::DBT_DEVICEARRIVAL);
  EXPECT_EQ(winusb_window.seen[0].interface_class, sim::WinUsbInterfaceClassGuid());
  EXPECT_EQ(winusb_window.seen[0].path, path);
  EXPECT_THAT(legacy_window.seen, IsEmpty());

  // The removal is matched by the class remembered at arrival, not by what
  // the record says when the device leaves.
  bed_.SetProperty(kPortA, "KVR7_INTERFACE_CLASS", "");
  // The empty listing proves that the record no longer yields the class. The removal that follows
  // can then reach the window only through what was remembered at arrival.
  std::vector<UnicodeString> listed;
  ASSERT_TRUE(backend_->Listing().ListInterfaces(sim::WinUsbInterfaceClassGuid(), &listed));
  ASSERT_THAT(listed, IsEmpty());
  bed_.Unplug(kPortA);
  platform::ProcessMessages();
  ASSERT_EQ(winusb_window.seen.size(), 2u);
  EXPECT_EQ(winusb_window.seen[1].event, platform::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(winusb_window.seen[1].path, path);
  EXPECT_EQ(winusb_window.seen[1].interface_class, sim::WinUsbInterfaceClassGuid());

  // A device of another vendor (no class property) is nobody's business.
  bed_.PlugForeign(kPortC, foreign_);
  // Plugging and unplugging both happen before the queue is processed, so one pass handles an
  // arrival and a removal that have no class.
  bed_.Unplug(kPortC);
  platform::ProcessMessages();
  EXPECT_EQ(winusb_window.seen.size(), 2u);

  EXPECT_TRUE(notifications.Unregister(h1));
  // A handle is good for one Unregister. The second call must fail with an invalid handle and must
  // not disturb the other registration, which still receives the arrival below.
  EXPECT_FALSE(notifications.Unregister(h1));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  bed_.Plug(kPortB, other_, sim::LegacyInterfaceClassGuid());
  platform::ProcessMessages();
  EXPECT_EQ(winusb_window.seen.size(), 2u);
  // A size of exactly one also shows that none of the earlier events of the other class were
  // queued for this window.
  ASSERT_EQ(legacy_window.seen.size(), 1u);
  EXPECT_EQ(legacy_window.seen[0].event, platform::DBT_DEVICEARRIVAL);
  EXPECT_TRUE(notifications.Unregister(h2));
}

TEST_F(LinuxBackendTest, AWindowHearsOfChangesAfterItsRegistrationOnly) {
  // The device arrives while nobody is registered (the program is starting):
  // the window finds it by listing, and its arrival must not run a second
  // check once the window registers.
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  RecordingWindow window;
  platform::NotificationHandle handle =
      backend_->Notifications().Register(&window, sim::WinUsbInterfaceClassGuid());
  ASSERT_NE(handle, nullptr);
  platform::ProcessMessages();
  EXPECT_THAT(window.seen, IsEmpty());

  // The window never saw this device arrive, yet its removal must be delivered with the right
  // path. The class therefore has to be known for devices that were plugged before the
  // registration too.
  bed_.Unplug(kPortA);
  platform::ProcessMessages();
  ASSERT_EQ(window.seen.size(), 1u);
  EXPECT_EQ(window.seen[0].event, platform::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(window.seen[0].path, path);
  EXPECT_TRUE(backend_->Notifications().Unregister(handle));
}

TEST_F(LinuxBackendTest, OpensByPathInAnyCaseClaimsInterfaceZeroAndCarriesControlTransfers) {
  const std::string path = bed_.Plug("KVR7Port/1-2", model_, sim::WinUsbInterfaceClassGuid());
  // The directory has mixed case, Plug returns lower case and the open gets all capitals, prefix
  // included: "/SYS/DEVICES/KVR7PORT/1-2". Opening must find the device without regard to case,
  // although Linux file names depend on it.
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto usb = OpenInterface(upper);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  EXPECT_EQ(bed_.device("KVR7Port/1-2").claims(), 1);

  // Standard request: the device descriptor as the firmware reports it.
  std::vector<uint8_t> descriptor(18);
  uint32_t got = 0;
  ASSERT_TRUE(usb->GetDescriptor(1, 0, 0, descriptor.data(), 18, &got)) << platform::LastErrorText();
  EXPECT_EQ(got, 18u);
  EXPECT_EQ(descriptor, model_.DeviceDescriptor());

  // Vendor OUT without data, vendor IN with data.
  const platform::UsbSetupPacket open_request{p::kVendorOut, p::kSession, p::kSessionOpenValue,
                                              p::kSessionOpenIndex, 0};
  ASSERT_TRUE(usb->ControlTransfer(open_request, nullptr, 0, &got));
  EXPECT_EQ(model_.state().open_requests, 1u);
  uint8_t identity[p::kIdentitySize] = {};
  const platform::UsbSetupPacket query{p::kVendorIn, p::kQuery, p::kQueryIdentity, 0,
                                       p::kIdentitySize};
  ASSERT_TRUE(usb->ControlTransfer(query, identity, sizeof(identity), &got));
  EXPECT_EQ(got, p::kIdentitySize);
  // Bytes 4 and 5 of the reply are compared with the model's configuration, so the data must
  // really have come from the firmware and not from the zeroed buffer alone.
  EXPECT_EQ(identity[4], model_.config().firmware.major);
  EXPECT_EQ(identity[5], model_.config().firmware.minor);

  // A request the firmware stalls.
  uint8_t reply[4];
  const platform::UsbSetupPacket unknown{p::kVendorIn, 0x77, 0, 0, 4};
  EXPECT_FALSE(usb->ControlTransfer(unknown, reply, sizeof(reply), &got));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_GEN_FAILURE);
  EXPECT_THAT(platform::LastErrorText(), HasSubstr("stall"));
  // A buffer shorter than the request's length is refused before sending.
  EXPECT_FALSE(usb->ControlTransfer(query, identity, 2, &got));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(LinuxBackendTest, ReportsSettingsAndPipesAndSelectsAlternateSettings) {
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  auto usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();

  platform::UsbInterfaceDescriptor setting{};
  ASSERT_TRUE(usb->QueryInterfaceSettings(0, &setting));
  EXPECT_EQ(setting.bNumEndpoints, 2);
  platform::PipeInformation pipe{};
  // Pipes are addressed by setting and by index within it. Bit 7 of the pipe id marks the
  // direction, so 0x81 is an IN pipe and 0x02 an OUT pipe. With two endpoints the valid indexes
  // are 0 and 1, and index 2 ends the enumeration with ERROR_NO_MORE_ITEMS.
  ASSERT_TRUE(usb->QueryPipe(0, 0, &pipe));
  EXPECT_EQ(pipe.PipeId, 0x81);
  EXPECT_EQ(pipe.PipeType, platform::UsbdPipeTypeBulk);
  EXPECT_EQ(pipe.MaximumPacketSize, 512);
  ASSERT_TRUE(usb->QueryPipe(0, 1, &pipe));
  EXPECT_EQ(pipe.PipeId, 0x02);
  EXPECT_FALSE(usb->QueryPipe(0, 2, &pipe));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(usb->QueryInterfaceSettings(7, &setting));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_ITEMS);

  // A setting the device does not have is named as such, not taken for a
  // device that has gone.
  EXPECT_FALSE(usb->SetCurrentAlternateSetting(5));
  EXPECT_THAT(platform::LastErrorText(),
              AllOf(HasSubstr("Selecting the alternate setting 5 on the USB device"),
                    HasSubstr("Interface 0 of the device has no alternate setting 5."),
                    Not(HasSubstr("not present"))));
  // The refused selection must leave the interface on setting 0, both in effect and in what it
  // reports.
  uint8_t current = 0;
  ASSERT_TRUE(usb->GetCurrentAlternateSetting(&current));
  EXPECT_EQ(current, 0);

  ASSERT_TRUE(usb->SetCurrentAlternateSetting(1)) << platform::LastErrorText();
  // Asks the firmware itself, so a backend that only noted the number without sending the request
  // would fail here.
  EXPECT_EQ(model_.state().alternate_setting, 1);
  ASSERT_TRUE(usb->GetCurrentAlternateSetting(&current));
  EXPECT_EQ(current, 1);
  // Without this flag the loop would pass silently if setting 1 listed no isochronous pipe at all.
  bool has_iso = false;
  ASSERT_TRUE(usb->QueryInterfaceSettings(1, &setting));
  for (uint8_t i = 0; i < setting.bNumEndpoints; ++i) {
    ASSERT_TRUE(usb->QueryPipe(1, i, &pipe));
    if (pipe.PipeType == platform::UsbdPipeTypeIsochronous) {
      has_iso = true;
      EXPECT_EQ(pipe.PipeId, 0x83);
      uint8_t buffer[64];
      // The pipe is reported by the query but cannot be read through ReadPipe: the call is refused
      // as an invalid parameter and does not start a transfer.
      EXPECT_FALSE(usb->ReadPipe(0x83, buffer, sizeof(buffer), nullptr, nullptr));
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    }
  }
  EXPECT_TRUE(has_iso);
  // Pipes outside the selected setting, or read the wrong way, are refused.
  uint8_t byte = 0;
  EXPECT_FALSE(usb->WritePipe(0x05, &byte, 1, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
  // 0x81 exists, but it is an IN pipe, so a write to it must fail on its direction alone.
  EXPECT_FALSE(usb->WritePipe(0x81, &byte, 1, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(LinuxBackendTest, BulkWritesMoveWholeBlocksAndReturnWhatMovedWhenTheDeviceStopsTaking) {
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  auto usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  ASSERT_TRUE(usb->SetCurrentAlternateSetting(0));

  // 8192 bytes are 16 full packets of 512. 20000 bytes are 39 full packets and a last one of 32,
  // so the second write also covers a length that is no multiple of the packet size. The device
  // must count 8192 + 20000 = 28192 bytes in total.
  std::vector<uint8_t> block(20000, 0x5A);
  uint32_t sent = 0;
  ASSERT_TRUE(usb->WritePipe(0x02, block.data(), 8192, &sent)) << platform::LastErrorText();
  EXPECT_EQ(sent, 8192u);
  ASSERT_TRUE(usb->WritePipe(0x02, block.data(), 20000, &sent));  // more than one chunk
  EXPECT_EQ(sent, 20000u);
  EXPECT_EQ(bed_.device(kPortA).bulk_out_bytes(), 28192u);
  // A write of nothing succeeds and still sets the count, which held 20000 from the call before.
  ASSERT_TRUE(usb->WritePipe(0x02, block.data(), 0, &sent));
  EXPECT_EQ(sent, 0u);
}

TEST_F(LinuxBackendTest, ABulkWriteTheDeviceNeverTakesEndsAfterOneSecondWithoutProgress) {
  sim::DeviceConfig config = Config();
  // With a limit of 0 the device takes no bulk data from the very first byte.
  config.bulk_stall_after = 0;
  sim::FirmwareModel stubborn(config);
  const std::string path = bed_.Plug(kPortA, stubborn, sim::WinUsbInterfaceClassGuid());
  auto usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  std::vector<uint8_t> block(8192, 1);
  // Starts at a value that cannot be a result, so the 0 below proves that the call wrote the
  // count.
  uint32_t sent = 99;
  // Running out of time is not reported as a failure: the call returns true with fewer bytes than
  // asked for. Callers have to compare `sent` with the length to notice it. The one discarded
  // transfer shows that the stuck write was withdrawn and not left on the device.
  EXPECT_TRUE(usb->WritePipe(0x02, block.data(), 8192, &sent));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(bed_.device(kPortA).discarded_urbs(), 1u);
  usb.reset();
}

TEST_F(LinuxBackendTest, OverlappedReadsCompleteWhenDataArriveAndAbortCompletesThemCancelled) {
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  auto usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();

  platform::Event event;
  Overlapped record;
  record.hEvent = &event;
  std::vector<uint8_t> buffer(512, 0xEE);
  // A read that was started reports false with ERROR_IO_PENDING. From then on the record, its
  // event and the buffer belong to the transfer and must stay alive until it completes.
  EXPECT_FALSE(usb->ReadPipe(0x81, buffer.data(), 512, nullptr, &record));
  ASSERT_EQ(platform::GetLastError(), platform::ERROR_IO_PENDING);
  uint32_t got = 0;
  // The last argument, false, asks without waiting, so a read still under way gives
  // ERROR_IO_INCOMPLETE at once.
  EXPECT_FALSE(usb->GetOverlappedResult(&record, &got, false));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_IO_INCOMPLETE);

  model_.ProduceIn(512);
  ASSERT_TRUE(event.Wait(5000));
  ASSERT_TRUE(usb->GetOverlappedResult(&record, &got, false));
  EXPECT_EQ(got, 512u);
  // The model's data count up and wrap at 251, so byte 250 is 250, byte 251 is 0 and byte 511 is
  // 9. As 251 does not divide the packet size, shifted or repeated blocks show up as a mismatch.
  for (uint32_t i = 0; i < got; ++i) ASSERT_EQ(buffer[i], i % 251) << i;

  // A read nobody feeds, aborted: completed as cancelled before Abort returns.
  event.Reset();
  EXPECT_FALSE(usb->ReadPipe(0x81, buffer.data(), 512, nullptr, &record));
  ASSERT_TRUE(usb->AbortPipe(0x81));
  EXPECT_TRUE(event.IsSet());
  EXPECT_EQ(record.Internal.load(), platform::STATUS_CANCELLED);
  EXPECT_FALSE(usb->GetOverlappedResult(&record, &got, false));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(got, 512u);  // a read that failed leaves the caller's count alone
  EXPECT_TRUE(usb->ResetPipe(0x81));
  EXPECT_TRUE(usb->FlushPipe(0x81));

  // A synchronous read with nothing to read returns empty after a second.
  EXPECT_TRUE(usb->ReadPipe(0x81, buffer.data(), 512, &got, nullptr));
  EXPECT_EQ(got, 0u);
}

TEST_F(LinuxBackendTest, AbortWaitsOnlyForTheReadsInFlightWhenItWasCalled) {
  // A stream's reader may start a read on the pipe while the window's thread
  // aborts it. The abort must not wait for that read as well: with a device
  // that sends nothing it would never return.
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  auto usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  EmulatedUsbDevice& device = bed_.device(kPortA);
  // The delay keeps the first read in flight for a while after its cancellation was requested.
  // That is the gap in which the second thread can start its read while the abort is still
  // waiting.
  device.SetDiscardDelayMs(300);
  platform::Event events[2];
  Overlapped records[2];
  // Each read gets its own half of the buffer, since both can be in flight at once.
  std::vector<uint8_t> buffer(2 * 512);
  for (int i = 0; i < 2; ++i) records[i].hEvent = &events[i];
  EXPECT_FALSE(usb->ReadPipe(0x81, buffer.data(), 512, nullptr, &records[0]));
  ASSERT_EQ(platform::GetLastError(), platform::ERROR_IO_PENDING);

  // Waits until the device has counted a discard, which means the abort has already picked its
  // reads, and only then starts the second one. The limit of 5 seconds lets the thread end even if
  // no discard comes.
  std::thread late([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device.discarded_urbs() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    usb->ReadPipe(0x81, buffer.data() + 512, 512, nullptr, &records[1]);
  });
  // Runs on its own thread so that the wait can be bounded. An abort that hung on the test's
  // thread would stop the whole run and not fail this one test.
  std::future<bool> abort = std::async(std::launch::async, [&] { return usb->AbortPipe(0x81); });
  const bool returned = abort.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  late.join();
  if (!returned) model_.ProduceIn(512);  // lets a wrongly waiting abort end
  // Must come after the data above: get() blocks until the abort returns, as would the destructor
  // of a future from std::async.
  abort.get();
  ASSERT_TRUE(returned) << "the abort waited for a read started after it";
  EXPECT_EQ(records[0].Internal.load(), platform::STATUS_CANCELLED);
  // The later read must not be cancelled either, so the abort has to leave it alone and not only
  // skip waiting for it.
  EXPECT_EQ(records[1].Internal.load(), platform::STATUS_PENDING);

  // The later read goes on as usual.
  model_.ProduceIn(512);
  ASSERT_TRUE(events[1].Wait(5000));
  uint32_t got = 0;
  ASSERT_TRUE(usb->GetOverlappedResult(&records[1], &got, false));
  EXPECT_EQ(got, 512u);
}

TEST_F(LinuxBackendTest, NothingPollsTheDeviceWhileNoTransferIsInFlight) {
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  auto usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  uint8_t identity[p::kIdentitySize];
  uint32_t got = 0;
  const platform::UsbSetupPacket query{p::kVendorIn, p::kQuery, p::kQueryIdentity, 0,
                                       p::kIdentitySize};
  // One transfer first, so that the event handling has really run before the quiet period is
  // measured.
  ASSERT_TRUE(usb->ControlTransfer(query, identity, sizeof(identity), &got));
  // The emulated node always polls ready: an event loop that kept running
  // with nothing in flight would reap again and again. (The round that
  // completed the transfer may still end with one last look.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The baseline is taken after 50 ms, when the last round has settled. Over the next 200 ms the
  // count must not rise by even one.
  const uint64_t reaps = bed_.device(kPortA).reaps();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bed_.device(kPortA).reaps(), reaps);
}

TEST_F(LinuxBackendTest, FreeingTheInterfaceCompletesPendingReadsAsCancelled) {
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  auto usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  platform::Event events[3];
  Overlapped records[3];
  std::vector<uint8_t> buffer(3 * 512);
  for (int i = 0; i < 3; ++i) {
    records[i].hEvent = &events[i];
    EXPECT_FALSE(usb->ReadPipe(0x81, buffer.data() + i * 512, 512, nullptr, &records[i]));
  }
  // Destroying the interface must finish all three reads before it returns. The checks below do
  // not wait, and the events, records and buffer are locals that the transfers may not touch
  // afterwards.
  usb.reset();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(events[i].IsSet());
    EXPECT_EQ(records[i].Internal.load(), platform::STATUS_CANCELLED);
  }
}

TEST_F(LinuxBackendTest, AnUnplugFailsWhatIsInFlightAndTheSamePathOpensTheReturnedDevice) {
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  auto usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  // Kept to show later that the device came back under another node while its path stayed the
  // same.
  const std::string first_node = bed_.DevNode(kPortA);
  platform::Event event;
  Overlapped record;
  record.hEvent = &event;
  uint8_t buffer[512];
  EXPECT_FALSE(usb->ReadPipe(0x81, buffer, sizeof(buffer), nullptr, &record));

  bed_.Unplug(kPortA);
  ASSERT_TRUE(event.Wait(5000));
  uint32_t got = 0;
  EXPECT_FALSE(usb->GetOverlappedResult(&record, &got, false));
  // An unplug has its own error, distinct from the ERROR_OPERATION_ABORTED that an abort gives, so
  // a caller can tell a lost device from its own cancellation.
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_THAT(platform::LastErrorText(),
              AllOf(HasSubstr("Reading the pipe on the USB device"), HasSubstr("disconnected")));
  const platform::UsbSetupPacket query{p::kVendorIn, p::kQuery, p::kQueryIdentity, 0,
                                       p::kIdentitySize};
  uint8_t identity[p::kIdentitySize];
  EXPECT_FALSE(usb->ControlTransfer(query, identity, sizeof(identity), &got));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_THAT(platform::LastErrorText(), HasSubstr("disconnected"));
  // The interface goes before the file it was made from, and both are released before the path is
  // tried again.
  usb.reset();
  file_.reset();
  EXPECT_EQ(backend_->Usb().Open(platform::Widen(path)), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);

  bed_.Reenumerate(kPortA);  // back on the same port with a new address
  EXPECT_NE(bed_.DevNode(kPortA), first_node);
  // The same path string now has to lead to the new node, so the node must be looked up at each
  // open and not remembered from the first.
  usb = OpenInterface(path);
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  ASSERT_TRUE(usb->ControlTransfer(query, identity, sizeof(identity), &got));
  EXPECT_EQ(got, p::kIdentitySize);
}

TEST_F(LinuxBackendTest, APermissionFailureNamesTheUdevRules) {
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());
  // Mode 0 denies the node to everyone who is subject to file permissions. Root normally is not,
  // because it holds the capability to override them, so the open below runs inside the
  // `unprivileged` scope.
  ASSERT_EQ(chmod((bed_.root() + bed_.DevNode(kPortA)).c_str(), 0), 0);
  std::unique_ptr<platform::UsbDeviceFile> file;
  {
    ThreadWithoutFileCapabilities unprivileged;
    ASSERT_TRUE(unprivileged.ok());
    file = backend_->Usb().Open(platform::Widen(path));
  }
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  // The text must name both the rules file to install and the node that was refused, so that the
  // user can act on it.
  EXPECT_THAT(platform::LastErrorText(), HasSubstr("70-kvr7.rules"));
  EXPECT_THAT(platform::LastErrorText(), HasSubstr(bed_.DevNode(kPortA)));
}

TEST_F(LinuxBackendTest, TheLegacyDriverAndUnknownPathsFailWithATextToActOn) {
  const std::string path = bed_.Plug(kPortA, model_, sim::LegacyInterfaceClassGuid());
  // The path belongs to a device that is present and carries the legacy class. The failure is
  // therefore about the driver, and its code differs from the one for an unknown path.
  EXPECT_EQ(backend_->Legacy().Open(platform::Widen(path)), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
  EXPECT_THAT(platform::LastErrorText(), HasSubstr("does not exist on Linux"));

  EXPECT_EQ(backend_->Usb().Open(u"/sys/devices/nowhere/9-9"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_THAT(platform::LastErrorText(), HasSubstr("/sys/devices/nowhere/9-9"));
}

// libusb's event thread starts at the first open. When it cannot start,
// the open fails with a text that says so (nothing is thrown) and leaves
// nothing behind; the next open starts afresh.
TEST_F(LinuxBackendTest, AnOpenWhoseEventThreadCannotStartFailsAndTheNextOneStartsAfresh) {
  int starts = 0;
  bool refuse = true;
  // A separate backend with its own thread starter; the fixture's `backend_` takes no part in the
  // opens here. The starter captures `starts` and `refuse` by reference, and both are declared
  // earlier so that they outlive the backend.
  platform::LinuxBackend backend([&](std::function<void()> body) {
    ++starts;
    // std::thread reports a failed start by throwing std::system_error, commonly with EAGAIN,
    // whose system text is the "Resource temporarily unavailable" expected below.
    if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(body));
  });
  const std::string path = bed_.Plug(kPortA, model_, sim::WinUsbInterfaceClassGuid());

  std::unique_ptr<platform::UsbDeviceFile> file;
  ASSERT_NO_THROW(file = backend.Usb().Open(platform::Widen(path)));
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_THAT(platform::LastErrorText(),
              AllOf(HasSubstr("Starting the USB library's event thread failed"),
                    HasSubstr("Resource temporarily unavailable")));

  refuse = false;
  file = backend.Usb().Open(platform::Widen(path));
  ASSERT_NE(file, nullptr) << platform::LastErrorText();
  // One start per open: the failed attempt was not repeated within the same call, and it was not
  // remembered as done either.
  EXPECT_EQ(starts, 2);
  std::unique_ptr<platform::WinUsbInterface> usb = file->Initialize();
  ASSERT_NE(usb, nullptr) << platform::LastErrorText();
  const platform::UsbSetupPacket query{p::kVendorIn, p::kQuery, p::kQueryIdentity, 0,
                                       p::kIdentitySize};
  uint8_t identity[p::kIdentitySize];
  uint32_t got = 0;
  // A completed transfer shows that the second open left the library in working order, beyond
  // returning a file.
  EXPECT_TRUE(usb->ControlTransfer(query, identity, sizeof(identity), &got))
      << platform::LastErrorText();
  EXPECT_EQ(got, p::kIdentitySize);
}

}  // namespace
