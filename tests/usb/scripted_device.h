// A scripted legacy driver answer for the recording fake: fixed replies per
// I/O control code and per vendor request, and codes that fail. Bytes beyond
// a reply are filled with 0xAA, so a test notices when code reads output
// bytes the driver did not report.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "platform/last_error.h"
#include "tests/usb/fake_backend.h"
#include "usb/kv_driver_interface.h"

namespace usbtest {

constexpr uint8_t kGarbage = 0xAA;

struct ScriptedDevice {
  using RequestKey = std::tuple<uint8_t, uint16_t, uint16_t>;  // request, value, index

  std::map<uint32_t, std::vector<uint8_t>> replies;        // by code
  std::map<RequestKey, std::vector<uint8_t>> requests;      // vendor In replies
  std::set<uint32_t> failing;                               // codes that fail
  int fail_next = 0;  // the next n calls fail, whatever the code

  void SetDescriptor(uint16_t id_vendor, uint16_t id_product, uint16_t bcd_device) {
    _USB_DEVICE_DESCRIPTOR d{};
    d.bLength = 18;
    d.bDescriptorType = 1;
    d.idVendor = id_vendor;
    d.idProduct = id_product;
    d.bcdDevice = bcd_device;
    Put(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, &d, sizeof(d));
  }
  void SetDriverVersion(uint16_t major, uint16_t minor, uint32_t build, const char* name,
                        const char* date) {
    _DRIVER_VERSION v{};
    v.major = major;
    v.minor = minor;
    v.build = build;
    // A text as long as its field fills it without a terminator.
    std::memcpy(v.name, name, std::min(std::strlen(name), sizeof(v.name)));
    std::memcpy(v.date, date, std::min(std::strlen(date), sizeof(v.date)));
    Put(IOCTL_KVUSB_GET_DRIVER_VERSION, &v, sizeof(v));
  }
  void SetIdentity(uint8_t major, uint8_t minor, uint32_t build, uint8_t board = 6) {
    requests[{0xDF, 1, 0}] = {uint8_t(build), uint8_t(build >> 8), uint8_t(build >> 16),
                              uint8_t(build >> 24), major, minor, board};
    requests[{0xDF, 3, 0}] = Text("05.09.2024");
    requests[{0xDF, 4, 0}] = Text("KVR7 firmware");
  }
  static std::vector<uint8_t> Text(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
  }
  void Put(uint32_t code, const void* bytes, size_t size) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    replies[code] = std::vector<uint8_t>(b, b + size);
  }

  Responder AsResponder() {
    return [this](uint32_t code, const void* in, uint32_t in_length, void* out,
                  uint32_t out_length, uint32_t* returned) {
      if (fail_next > 0 || failing.count(code) != 0) {
        if (fail_next > 0) --fail_next;
        platform::SetLastError(platform::ERROR_GEN_FAILURE);
        return false;
      }
      const std::vector<uint8_t>* reply = nullptr;
      if (code == IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST && in_length >= 10) {
        const auto* record = static_cast<const _VENDOR_OR_CLASS_REQUEST_CONTROL*>(in);
        if (record->direction == 1) {
          auto found = requests.find({record->request, record->value, record->index});
          if (found != requests.end()) reply = &found->second;
        }
      } else {
        auto found = replies.find(code);
        if (found != replies.end()) reply = &found->second;
      }
      if (out != nullptr && out_length > 0 && reply != nullptr) {
        std::memset(out, kGarbage, out_length);
      }
      uint32_t count = 0;
      if (reply != nullptr && out != nullptr) {
        count = std::min<uint32_t>(out_length, static_cast<uint32_t>(reply->size()));
        if (count > 0) std::memcpy(out, reply->data(), count);  // an empty reply has no data()
      } else if (code == IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST) {
        count = out_length;  // an Out request takes its whole data stage
      }
      *returned = count;
      return true;
    };
  }
};

}  // namespace usbtest
