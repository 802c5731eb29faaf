// The listing's reading of sysfs and udev's records, on a directory laid out
// as a running system's (no emulator): where the class comes from, which
// entries count as devices, and the path a device's link resolves to.
#include "platform/linux/sysfs_usb_devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/udev_device_listing.h"
#include "platform/strings.h"
#include "platform/types.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kClass = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";
constexpr const char* kOtherClass = "{11111111-2222-3333-4444-555555555555}";

class FakeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv_sysfs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/sys/bus/usb/devices");
    fs::create_directories(root_ + "/run/udev/data");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A device (or interface) at /sys/devices/<port>, linked by its last name,
  // with `uevent` as its uevent file.
  void Add(const std::string& port, const std::string& uevent) {
    const std::string dir = root_ + "/sys/devices/" + port;
    fs::create_directories(dir);
    std::ofstream(dir + "/uevent") << uevent;
    const std::string name = port.substr(port.rfind('/') + 1);
    fs::create_symlink("../../../devices/" + port, root_ + "/sys/bus/usb/devices/" + name);
  }
  void Record(const std::string& id, const std::string& text) {
    std::ofstream(root_ + "/run/udev/data/" + id) << text;
  }
  static platform::Guid Class(const char* text) {
    platform::Guid guid{};
    EXPECT_TRUE(platform::GuidFromString(text, &guid));
    return guid;
  }
  platform::sysfs_usb::Roots roots() const { return {root_}; }

  std::string root_;
};

TEST_F(FakeSystem, TakesTheClassFromUdevsRecordOrTheUeventAndOnlyWholeDevices) {
  // The rules' property in udev's record, as on a running system.
  Add("pci0000:00/usb1/1-2", "MAJOR=189\nMINOR=1\nDEVNAME=bus/usb/001/002\nDEVTYPE=usb_device\n");
  Record("c189:1", std::string("I:123\nE:ID_VENDOR=x\nE:KVR7_INTERFACE_CLASS=") + kClass +
                       "\nG:uaccess\n");
  // In the uevent file (as an emulator keeps it).
  Add("pci0000:00/usb1/1-3", std::string("DEVTYPE=usb_device\nKVR7_INTERFACE_CLASS=") +
                                 kOtherClass + "\n");
  // Another vendor's device: a record without the property.
  Add("pci0000:00/usb1/1-4", "MAJOR=189\nMINOR=3\nDEVTYPE=usb_device\n");
  Record("c189:3", "E:ID_VENDOR=y\n");
  // No record at all, a class that is no GUID, an interface carrying the
  // property, a device whose uevent says it is something else.
  Add("pci0000:00/usb1/1-5", "MAJOR=189\nMINOR=4\nDEVTYPE=usb_device\n");
  Add("pci0000:00/usb1/1-6", "DEVTYPE=usb_device\nKVR7_INTERFACE_CLASS=not a class\n");
  Add("pci0000:00/usb1/1-2/1-2:1.0",
      std::string("DEVTYPE=usb_interface\nKVR7_INTERFACE_CLASS=") + kClass + "\n");
  Add("pci0000:00/usb1/1-7", std::string("DEVTYPE=usb_hub\nKVR7_INTERFACE_CLASS=") + kClass + "\n");

  std::vector<platform::sysfs_usb::UsbDeviceEntry> devices;
  ASSERT_TRUE(platform::sysfs_usb::ReadUsbDevices(roots(), &devices));
  std::vector<std::string> names, classed;
  for (const auto& device : devices) {
    names.push_back(device.name);
    if (device.interface_class) classed.push_back(device.name);
  }
  std::sort(names.begin(), names.end());
  std::sort(classed.begin(), classed.end());
  EXPECT_THAT(names, ElementsAre("1-2", "1-3", "1-4", "1-5", "1-6"));
  EXPECT_THAT(classed, ElementsAre("1-2", "1-3"));
  for (const auto& device : devices) {
    if (device.name == "1-2") {
      EXPECT_TRUE(*device.interface_class == Class(kClass));
    }
    if (device.name == "1-3") {
      EXPECT_TRUE(*device.interface_class == Class(kOtherClass));
    }
  }
  EXPECT_EQ(platform::sysfs_usb::DevicePath(roots(), "1-2"), "/sys/devices/pci0000:00/usb1/1-2");
  EXPECT_EQ(platform::sysfs_usb::DevicePath(roots(), "9-9"), "");
}

TEST_F(FakeSystem, NoBusIsNoDeviceAndAnUnreadableBusAFailure) {
  std::vector<platform::sysfs_usb::UsbDeviceEntry> devices;
  fs::remove_all(root_ + "/sys/bus/usb");
  EXPECT_TRUE(platform::sysfs_usb::ReadUsbDevices(roots(), &devices));
  EXPECT_THAT(devices, IsEmpty());
  // A file where the directory should be cannot be read as one.
  fs::create_directories(root_ + "/sys/bus/usb");
  std::ofstream(root_ + "/sys/bus/usb/devices") << "";
  EXPECT_FALSE(platform::sysfs_usb::ReadUsbDevices(roots(), &devices));
}

// The listings of one pass share one reading: a device that arrives between
// them is seen by the next pass, not by the rest of this one; outside a pass
// every listing reads afresh.
TEST_F(FakeSystem, ListingsOfOnePassShareOneReadingDroppedWhenThePassEnds) {
  platform::KnownInterfaces known;
  udev* context = udev_new();
  ASSERT_NE(context, nullptr);
  platform::UdevDeviceListing listing(context, known, roots());
  const platform::Guid guid = Class(kClass);
  const auto list = [&] {
    std::vector<UnicodeString> paths;
    EXPECT_TRUE(listing.ListInterfaces(guid, &paths));
    return paths;
  };
  Add("pci0000:00/usb1/1-3", std::string("DEVTYPE=usb_device\nKVR7_INTERFACE_CLASS=") + kClass);
  {
    const platform::ListingPass pass(listing);
    EXPECT_THAT(list(), ElementsAre(u"/sys/devices/pci0000:00/usb1/1-3"));
    Add("pci0000:00/usb1/1-2", std::string("DEVTYPE=usb_device\nKVR7_INTERFACE_CLASS=") + kClass);
    {
      const platform::ListingPass nested(listing);
      EXPECT_THAT(list(), ElementsAre(u"/sys/devices/pci0000:00/usb1/1-3"));
    }
    EXPECT_THAT(list(), ElementsAre(u"/sys/devices/pci0000:00/usb1/1-3"));
  }
  EXPECT_THAT(list(), ElementsAre(u"/sys/devices/pci0000:00/usb1/1-2",
                                  u"/sys/devices/pci0000:00/usb1/1-3"));
  fs::remove_all(root_ + "/sys/devices/pci0000:00/usb1/1-3");
  EXPECT_THAT(list(), ElementsAre(u"/sys/devices/pci0000:00/usb1/1-2"));
  udev_unref(context);
}

}  // namespace

// A device of the family the rules gave no class is named unreachable, with
// its port; a classed one, another vendor's, an unreadable PRODUCT, or a
// build that does not know the family's vendor ID names none.
TEST_F(FakeSystem, NamesTheFamilysDevicesTheRulesGaveNoClass) {
  Add("pci0000:00/usb1/1-2", "MAJOR=189\nMINOR=1\nDEVTYPE=usb_device\nPRODUCT=4b56/3/100\n");
  Record("c189:1", std::string("E:KVR7_INTERFACE_CLASS=") + kClass + "\n");
  Add("pci0000:00/usb1/1-3", "MAJOR=189\nMINOR=2\nDEVTYPE=usb_device\nPRODUCT=4B56/3/100\n");
  Add("pci0000:00/usb1/1-4", "MAJOR=189\nMINOR=3\nDEVTYPE=usb_device\nPRODUCT=1d6b/2/515\n");
  Add("pci0000:00/usb1/1-5", "MAJOR=189\nMINOR=4\nDEVTYPE=usb_device\nPRODUCT=4b56x/3/1\n");
  Add("pci0000:00/usb1/1-6", "MAJOR=189\nMINOR=5\nDEVTYPE=usb_device\nPRODUCT=4b56\n");

  platform::KnownInterfaces known;
  platform::UdevDeviceListing listing(nullptr, known, roots(), 0x4B56);
  const auto unreachable = listing.ListUnreachable({Class(kClass)});
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0].port, "1-3");
  EXPECT_EQ(unreachable[0].cause,
            platform::DeviceListing::UnreachableDevice::Cause::kNoDriver);

  platform::UdevDeviceListing unknown_vendor(nullptr, known, roots(), 0);
  EXPECT_THAT(unknown_vendor.ListUnreachable({Class(kClass)}), IsEmpty());
}
