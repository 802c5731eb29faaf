/*
 * Records what the USB layer asks of the platform and answers from settings the test makes
 * beforehand. Constructing a FakeBackend installs it; from then on listing, notification, legacy
 * open, ioctl, close and sleep append to one shared `calls` vector, so their relative order can be
 * checked. Open hands out File objects that write back into the same backend, which must outlive
 * them. Lines are added before the outcome is decided, so failed requests show up as well.
 */
#include "tests/usb/fake_backend.h"

#include <cstdio>
#include <cstring>

#include "platform/last_error.h"
#include "platform/strings.h"

namespace usbtest {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%06X", value);
  return text;
}

// Returns at once; time passes only in `tick`, which wraps at 32 bits, while `slept_ms` keeps the
// 64-bit total.
void FakeClock::Sleep(uint32_t ms) {
  tick += ms;
  slept_ms += ms;
  if (calls != nullptr) calls->push_back("sleep " + std::to_string(ms));
}

class FakeBackend::File : public platform::LegacyDriverFile {
 public:
  explicit File(FakeBackend& backend) : backend_(backend) {}
  bool DeviceIoControl(uint32_t code, const void* in, uint32_t in_length, void* out,
                       uint32_t out_length, uint32_t* returned) override {
    backend_.calls.push_back("ioctl " + Hex(code));
    IoctlCall call{code, {}, out_length};
    // The input is copied because the caller's buffer may be gone when the test looks at it.
    if (in != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(in);
      call.in.assign(bytes, bytes + in_length);
    }
    backend_.ioctls.push_back(call);
    if (backend_.responder) {
      return backend_.responder(code, in, in_length, out, out_length, returned);
    }
    *returned = 0;
    return true;
  }
  bool Close() override {
    backend_.calls.push_back("close");
    if (!backend_.close_succeeds) platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return backend_.close_succeeds;
  }

 private:
  FakeBackend& backend_;
};

FakeBackend::FakeBackend() {
  clock.calls = &calls;
  platform::Install(this);
  platform::SetMessageBoxSink(
      [this](const UnicodeString& text, const UnicodeString& caption, uint32_t style) {
        boxes.push_back({text, caption, style});
        return platform::IDOK;
      });
}

// The sink captures `this`, so it has to be removed before the object goes away.
FakeBackend::~FakeBackend() {
  platform::SetMessageBoxSink({});
  platform::Install(nullptr);
}

bool FakeBackend::ListInterfaces(const platform::Guid& interface_class,
                                 std::vector<UnicodeString>* paths) {
  const std::string guid = platform::GuidToString(interface_class);
  calls.push_back("list " + guid);
  if (unlistable.count(guid) != 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  auto found = listed.find(guid);
  // Paths are appended to what the caller passed; an unknown class adds nothing and still
  // succeeds.
  if (found != listed.end()) paths->insert(paths->end(), found->second.begin(), found->second.end());
  return true;
}

platform::NotificationHandle FakeBackend::Register(platform::MessageTarget*,
                                                   const platform::Guid& interface_class) {
  calls.push_back("register " + platform::GuidToString(interface_class));
  // A failing call uses up an index too: with `fail_registration_at` 1 the results are 1, null, 3.
  const int index = registrations++;
  if (index == fail_registration_at) {
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The + 1 keeps the first handle from being null, which means failure.
  return reinterpret_cast<platform::NotificationHandle>(static_cast<uintptr_t>(index + 1));
}

bool FakeBackend::Unregister(platform::NotificationHandle handle) {
  calls.push_back("unregister " + std::to_string(reinterpret_cast<uintptr_t>(handle)));
  return true;
}

std::unique_ptr<platform::LegacyDriverFile> FakeBackend::Open(const UnicodeString& path) {
  calls.push_back("open " + platform::Narrow(path));
  if (present.count(path) == 0) {
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND, "no such device");
    return nullptr;
  }
  return std::make_unique<File>(*this);
}

// Leaves no line in `calls`, unlike the legacy Open.
std::unique_ptr<platform::UsbDeviceFile> FakeBackend::NoGenericUsb::Open(const UnicodeString&) {
  platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
  return nullptr;
}

std::vector<std::string> FakeBackend::IoctlLines() const {
  std::vector<std::string> lines;
  for (const std::string& line : calls) {
    if (line.rfind("ioctl ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

int FakeBackend::Count(const std::string& prefix) const {
  int count = 0;
  // rfind from position 0 is a starts-with test, so "sleep 1" also counts "sleep 10".
  for (const std::string& line : calls) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

}  // namespace usbtest
