/*
 * Finds device interfaces by class, reads what Windows records about one interface path, and
 * reports devices of one USB vendor that the searched classes do not reach. ListInterfaces turns a
 * class into paths, and Describe turns a path into a serial and a port. ListUnreachable runs both
 * to collect the ports already reached, then walks the present USB devices and keeps those of the
 * vendor found at no such port. Device sets are owned by a smart pointer, so early returns release
 * them too. Only a failure in ListInterfaces sets the last error; the other two just return less.
 */
#include "platform/win/setupapi_device_listing.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/last_error.h"
#include "platform/strings.h"
#include "platform/win/win_errors.h"
#include "platform/win/system_calls.h"

namespace platform {

namespace {

// Lets unique_ptr own a set handle. unique_ptr skips the deleter only for null, while SetupAPI
// reports failure as INVALID_HANDLE_VALUE, so that value must be ruled out before a set is owned,
// or released again.
struct DeviceInfoSetCloser {
  void operator()(void* set) const {
    win::sys::SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(set));
  }
};
using DeviceInfoSet = std::unique_ptr<void, DeviceInfoSetCloser>;

std::string ClassText(const Guid& interface_class) {
  return "the interface class " + GuidToString(interface_class);
}

// The path of one interface of the set; false when the interface went away
// since it was enumerated (or its details cannot be read), so it is skipped.
bool InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data,
                   UnicodeString* path) {
  // This first call passes no buffer and is expected to fail; only the size in bytes it leaves in
  // `required` matters. If it leaves 0, the size check below rejects the interface.
  DWORD required = 0;
  win::sys::SetupDiGetDeviceInterfaceDetailW(set, interface_data, nullptr, 0,
                                     &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return false;
  // DWORD elements keep the record's alignment.
  std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
  // The byte count is rounded up to whole DWORDs: 30 bytes give (30 + 3) / 4 = 8 elements, or 32
  // bytes.
  auto* detail =
      reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
  // SetupAPI expects the size of the fixed structure here, not of the whole buffer, and refuses
  // the call otherwise.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!win::sys::SetupDiGetDeviceInterfaceDetailW(set, interface_data, detail,
                                          required, nullptr, nullptr))
    return false;
  // Counts the characters that fit behind the header, so the scan for the null stays inside the
  // buffer: with 30 bytes and the path at offset 4, (30 - 4) / 2 = 13.
  const std::size_t capacity =
      (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) /
      sizeof(wchar_t);
  std::size_t length = 0;
  while (length < capacity && detail->DevicePath[length] != L'\0') ++length;
  *path = win::FromWide(detail->DevicePath, length);
  return true;
}

// Converts up to the first null, or the full `capacity` when there is none, so the text need not
// be terminated.
std::string Utf8(const wchar_t* text, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && text[length] != L'\0') ++length;
  return Narrow(win::FromWide(text, length));
}

}  // namespace

// Opens the path in an empty set of its own and follows it to the device behind it. Facts that
// cannot be read stay at their defaults, and the caller gets no error.
DeviceListing::DeviceFacts SetupApiDeviceListing::Describe(const UnicodeString& path) {
  DeviceFacts facts;
  DeviceInfoSet set(win::sys::SetupDiCreateDeviceInfoList(nullptr, nullptr));
  if (set.get() == INVALID_HANDLE_VALUE) {
    // Gives up ownership so that the deleter is not run on the invalid handle.
    set.release();
    return facts;
  }
  const auto raw_set = static_cast<HDEVINFO>(set.get());
  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof(interface_data);
  if (!win::sys::SetupDiOpenDeviceInterfaceW(raw_set, win::WidePtr(path), 0, &interface_data)) {
    return facts;
  }
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  DWORD required = 0;
  // Called for `device` alone: with no detail buffer the call reports failure but still fills in
  // the device record. The result is therefore ignored, and a DevInst still at 0 shows that no
  // device was found.
  win::sys::SetupDiGetDeviceInterfaceDetailW(raw_set, &interface_data, nullptr, 0, &required, &device);
  if (device.DevInst == 0) return facts;
  wchar_t text[512] = {};
  // This size counts characters, 511 of the 512, so the last one stays zero.
  if (win::sys::SetupDiGetDeviceInstanceIdW(raw_set, &device, text, std::size(text) - 1, nullptr)) {
    facts.serial = Utf8(text, std::size(text));
  }
  // Clears the instance ID, so that none of it can trail a shorter location text.
  std::fill(std::begin(text), std::end(text), L'\0');
  // Unlike the instance ID call, this one takes its size in bytes: 1024 less one character.
  if (win::sys::SetupDiGetDeviceRegistryPropertyW(raw_set, &device, SPDRP_LOCATION_INFORMATION,
                                          nullptr, reinterpret_cast<BYTE*>(text),
                                          sizeof(text) - sizeof(wchar_t), nullptr)) {
    facts.port = Utf8(text, std::size(text));
  }
  return facts;
}

namespace {

// A text property of one device; nullopt when the system records none.
// REG_MULTI_SZ values keep their inner nulls.
std::optional<UnicodeString> TextProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
  wchar_t text[1024] = {};
  // Two characters are held back from the buffer, so even a value that fills the rest is followed
  // by the double null the scan looks for.
  if (!win::sys::SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr,
                                                   reinterpret_cast<BYTE*>(text),
                                                   sizeof(text) - 2 * sizeof(wchar_t), nullptr)) {
    return std::nullopt;
  }
  std::size_t length = 0;
  // Up to the double null that ends a list (a single text ends at its own
  // null and the zeroed rest).
  while (length + 1 < std::size(text) && !(text[length] == L'\0' && text[length + 1] == L'\0'))
    ++length;
  // For "A", null, "B", null, null the length is 3: the null between the entries is kept and the
  // closing ones are dropped.
  return win::FromWide(text, length);
}

// Tests each entry of a null-separated ID list, so one match anywhere is enough. A vendor ID of
// 0x1A2B gives the prefix "USB\VID_1A2B&", 13 characters that fit the 16-byte buffer with their
// null.
bool IsVendorsHardwareId(const UnicodeString& ids, uint16_t vendor_id) {
  char prefix[16];
  std::snprintf(prefix, sizeof(prefix), "USB\\VID_%04X&", vendor_id);
  const UnicodeString wanted = Widen(prefix);
  std::size_t start = 0;
  while (start < ids.size()) {
    std::size_t end = ids.find(u'\0', start);
    if (end == UnicodeString::npos) end = ids.size();
    UnicodeString id = ids.substr(start, end - start);
    // The prefix is written in upper case, so the entry is raised to match; only ASCII letters
    // change.
    for (char16_t& c : id) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    if (id.compare(0, wanted.size(), wanted) == 0) return true;
    // Steps over the null. After the last entry this passes the end of the list, which stops the
    // loop.
    start = end + 1;
  }
  return false;
}

// Ignores ASCII case by lowering `a` only, so `b` must already be in lower case.
bool SameText(UnicodeString a, const char16_t* b) {
  for (char16_t& c : a) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return a == b;
}

}  // namespace

std::vector<DeviceListing::UnreachableDevice> SetupApiDeviceListing::ListUnreachable(
    const std::vector<Guid>& searched) {
  std::vector<UnreachableDevice> found;
  if (family_vendor_id_ == 0) return found;
  // Where the devices the searched classes reach sit: a device at one of
  // these locations is reached, whatever its driver.
  std::vector<std::string> reached;
  for (const Guid& interface_class : searched) {
    std::vector<UnicodeString> paths;
    // A class that cannot be listed adds no locations, and the remaining classes are still
    // searched.
    if (!ListInterfaces(interface_class, &paths)) continue;
    for (const UnicodeString& path : paths) reached.push_back(Describe(path).port);
  }
  HDEVINFO raw_set = win::sys::SetupDiGetClassDevsW(nullptr, L"USB", nullptr,
                                                    DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (raw_set == INVALID_HANDLE_VALUE) return found;
  DeviceInfoSet set(raw_set);
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // Any failure ends the walk, not just the end of the list, and what was found so far is
    // returned.
    if (!win::sys::SetupDiEnumDeviceInfo(raw_set, index, &device)) break;
    const std::optional<UnicodeString> ids = TextProperty(raw_set, &device, SPDRP_HARDWAREID);
    if (!ids || !IsVendorsHardwareId(*ids, family_vendor_id_)) continue;
    const std::optional<UnicodeString> service = TextProperty(raw_set, &device, SPDRP_SERVICE);
    if (service && SameText(*service, u"usbccgp")) continue;
    UnreachableDevice unreachable;
    // With no service, or an empty one, the cause keeps its default and no driver is named.
    if (service && !service->empty()) {
      unreachable.cause = UnreachableDevice::Cause::kOtherDriver;
      unreachable.driver = Narrow(*service);
    }
    if (const auto location = TextProperty(raw_set, &device, SPDRP_LOCATION_INFORMATION))
      unreachable.port = Narrow(*location);
    // `reached` can hold empty ports from paths without a location, so a device with no location
    // is never matched against them and stays in the result.
    if (!unreachable.port.empty() &&
        std::find(reached.begin(), reached.end(), unreachable.port) != reached.end()) {
      continue;
    }
    found.push_back(std::move(unreachable));
  }
  return found;
}

// Gathers into a local list and appends to `paths` only at the end, so a failure leaves the
// caller's list untouched. Existing entries are kept, and null `paths` just tests whether the
// class can be listed. A class with no present device succeeds with nothing added.
bool SetupApiDeviceListing::ListInterfaces(const Guid& interface_class,
                                           std::vector<UnicodeString>* paths) {
  const GUID class_guid = win::ToGUID(interface_class);
  HDEVINFO raw_set = win::sys::SetupDiGetClassDevsW(
      &class_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (raw_set == INVALID_HANDLE_VALUE) {
    // Read before the message is built, since building it may change the code.
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Listing the devices of " + ClassText(interface_class));
    return false;
  }
  DeviceInfoSet set(raw_set);
  std::vector<UnicodeString> found;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(interface_data);
    if (!win::sys::SetupDiEnumDeviceInterfaces(raw_set, nullptr, &class_guid, index,
                                       &interface_data)) {
      const DWORD error = ::GetLastError();
      // The normal end of the enumeration; any other code fails the whole listing.
      if (error == ERROR_NO_MORE_ITEMS) break;
      win_errors::Set(error, "Listing the devices of " + ClassText(interface_class));
      return false;
    }
    UnicodeString path;
    if (InterfacePath(raw_set, &interface_data, &path)) found.push_back(path);
  }
  if (paths != nullptr) paths->insert(paths->end(), found.begin(), found.end());
  return true;
}

}  // namespace platform
