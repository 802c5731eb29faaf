// The driver command set: I/O control codes and the packed records that go
// with them. The legacy vendor kernel driver understands these directly; the
// WinUSB transport answers the same codes with the same records. All records
// are packed and little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Codes are built by the standard rule from device type FILE_DEVICE_UNKNOWN,
// FILE_ANY_ACCESS, a function number and a transfer method.
namespace kvioctl {
constexpr uint32_t kFileDeviceUnknown = 0x22;
constexpr uint32_t kFileAnyAccess = 0;
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodInDirect = 1;
constexpr uint32_t kMethodOutDirect = 2;
constexpr uint32_t kMethodNeither = 3;
constexpr uint32_t Code(uint32_t function, uint32_t method) {
  return (kFileDeviceUnknown << 16) | (kFileAnyAccess << 14) | (function << 2) | method;
}
}  // namespace kvioctl

constexpr uint32_t IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR = kvioctl::Code(0x801, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR = kvioctl::Code(0x802, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_POWER_CYCLE = kvioctl::Code(0x80A, kvioctl::kMethodInDirect);
constexpr uint32_t IOCTL_KVUSB_RESET = kvioctl::Code(0x80C, kvioctl::kMethodInDirect);
constexpr uint32_t IOCTL_KVUSB_RESET_PIPE = kvioctl::Code(0x80D, kvioctl::kMethodInDirect);
constexpr uint32_t IOCTL_KVUSB_ABORT_PIPE = kvioctl::Code(0x80F, kvioctl::kMethodInDirect);
constexpr uint32_t IOCTL_KVUSB_SET_INTERFACE = kvioctl::Code(0x810, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_BULK_READ = kvioctl::Code(0x813, kvioctl::kMethodOutDirect);
constexpr uint32_t IOCTL_KVUSB_BULK_WRITE = kvioctl::Code(0x814, kvioctl::kMethodInDirect);
constexpr uint32_t IOCTL_KVUSB_GET_CURRENT_FRAME_NUMBER = kvioctl::Code(0x815, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST = kvioctl::Code(0x816, kvioctl::kMethodInDirect);
constexpr uint32_t IOCTL_KVUSB_GET_DRIVER_VERSION = kvioctl::Code(0x81D, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_START_STREAMING = kvioctl::Code(0x821, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_STOP_STREAMING = kvioctl::Code(0x822, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_STREAM_READ = kvioctl::Code(0x823, kvioctl::kMethodOutDirect);
constexpr uint32_t IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW = kvioctl::Code(0x824, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT = kvioctl::Code(0x825, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_STREAM_STOP_PENDING = kvioctl::Code(0x826, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_SET_TIMEOUT = kvioctl::Code(0x827, kvioctl::kMethodBuffered);
constexpr uint32_t IOCTL_KVUSB_SUSPEND = kvioctl::Code(0x82B, kvioctl::kMethodNeither);
constexpr uint32_t IOCTL_KVUSB_RESUME = kvioctl::Code(0x82C, kvioctl::kMethodNeither);

static_assert(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR == 0x222004);
static_assert(IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR == 0x222008);
static_assert(IOCTL_KVUSB_POWER_CYCLE == 0x222029);
static_assert(IOCTL_KVUSB_RESET == 0x222031);
static_assert(IOCTL_KVUSB_RESET_PIPE == 0x222035);
static_assert(IOCTL_KVUSB_ABORT_PIPE == 0x22203D);
static_assert(IOCTL_KVUSB_SET_INTERFACE == 0x222040);
static_assert(IOCTL_KVUSB_BULK_READ == 0x22204E);
static_assert(IOCTL_KVUSB_BULK_WRITE == 0x222051);
static_assert(IOCTL_KVUSB_GET_CURRENT_FRAME_NUMBER == 0x222054);
static_assert(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST == 0x222059);
static_assert(IOCTL_KVUSB_GET_DRIVER_VERSION == 0x222074);
static_assert(IOCTL_KVUSB_START_STREAMING == 0x222084);
static_assert(IOCTL_KVUSB_STOP_STREAMING == 0x222088);
static_assert(IOCTL_KVUSB_STREAM_READ == 0x22208E);
static_assert(IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW == 0x222090);
static_assert(IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT == 0x222094);
static_assert(IOCTL_KVUSB_STREAM_STOP_PENDING == 0x222098);
static_assert(IOCTL_KVUSB_SET_TIMEOUT == 0x22209C);
static_assert(IOCTL_KVUSB_SUSPEND == 0x2220AF);
static_assert(IOCTL_KVUSB_RESUME == 0x2220B3);

#pragma pack(push, 1)

// One control request; the data stage travels in the command's output buffer
// for both directions and wLength is that buffer's length.
struct _VENDOR_OR_CLASS_REQUEST_CONTROL {
  uint8_t direction;    // 1 = device to host (IN), 0 = host to device; bit 7 of bmRequestType
  uint8_t requestType;  // 0 standard, 1 class, 2 vendor; bits 6..5
  uint8_t recipient;    // 0 device, 1 interface, 2 endpoint, 3 other; bits 4..0
  uint8_t reserved;     // 0
  uint8_t request;      // bRequest
  uint8_t filler;       // 0
  uint16_t value;       // wValue
  uint16_t index;       // wIndex
};
static_assert(sizeof(_VENDOR_OR_CLASS_REQUEST_CONTROL) == 10);

constexpr uint8_t kRequestDirectionIn = 1;
constexpr uint8_t kRequestDirectionOut = 0;
constexpr uint8_t kRequestTypeVendor = 2;
constexpr uint8_t kRecipientDevice = 0;

// The driver's version record.
struct _DRIVER_VERSION {
  uint16_t word0;      // not used by the updater
  uint16_t word2;      // not used by the updater
  uint32_t build;      // third version number
  char name[256];      // zero-terminated narrow text
  char date[64];       // zero-terminated narrow text
  uint16_t major;      // first version number
  uint16_t minor;      // second version number
};
static_assert(sizeof(_DRIVER_VERSION) == 332);
static_assert(offsetof(_DRIVER_VERSION, build) == 4);
static_assert(offsetof(_DRIVER_VERSION, name) == 8);
static_assert(offsetof(_DRIVER_VERSION, date) == 264);
static_assert(offsetof(_DRIVER_VERSION, major) == 328);
static_assert(offsetof(_DRIVER_VERSION, minor) == 330);

struct _SET_INTERFACE_CONTROL {
  uint8_t interfaceNum;
  uint8_t alternateSetting;
};
static_assert(sizeof(_SET_INTERFACE_CONTROL) == 2);

struct _STREAM_START_CONTROL {
  int32_t pipeNum;
  int32_t transferSize;  // bytes
  int32_t mode;          // always kStreamMode
  int32_t bufferSize;    // bytes
};
static_assert(sizeof(_STREAM_START_CONTROL) == 16);
constexpr int32_t kStreamMode = 2;

// USB 2.0 standard device descriptor.
struct _USB_DEVICE_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};
static_assert(sizeof(_USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(_USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(_USB_DEVICE_DESCRIPTOR, idProduct) == 10);
static_assert(offsetof(_USB_DEVICE_DESCRIPTOR, bcdDevice) == 12);

// USB 2.0 standard configuration descriptor (the header of the block that
// holds the interface and endpoint descriptors after it).
struct _USB_CONFIGURATION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t MaxPower;
};
static_assert(sizeof(_USB_CONFIGURATION_DESCRIPTOR) == 9);

#pragma pack(pop)
