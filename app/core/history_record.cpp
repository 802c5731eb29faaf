/*
 * Builds the JSON records of checks and updates from their outcomes. CheckRecord() and
 * UpdateRecord() both start from EventObject(), add the device through AddDevice() and end with
 * the log. The JSON type keeps members in the order they are assigned, so the order of the
 * statements is the order in the output.
 */
#include "app/core/history_record.h"

#include <cstdio>

#include "platform/strings.h"

namespace {

const char* DriverName(int driver_kind) {
  // A negative kind means unknown and becomes null in the record; 0 and everything above 1 count
  // as legacy.
  if (driver_kind < 0) return nullptr;
  return driver_kind == 1 ? "winusb" : "legacy";
}

// A null pointer must not reach the JSON constructor, which would read it as a string; a
// default-constructed value is JSON null.
JsonObject OrNull(const char* text) { return text != nullptr ? JsonObject(text) : JsonObject(); }

JsonObject VersionOrNull(const FirmwareVersion& firmware) {
  return firmware.known ? JsonObject(firmware.Text()) : JsonObject();
}

JsonObject DateOrNull(const FirmwareVersion& firmware) {
  return firmware.known ? JsonObject(PrintableDeviceText(firmware.date)) : JsonObject();
}

void AddDevice(JsonObject& record, const CheckedDevice& device) {
  record["device_path"] =
      device.path.empty() ? JsonObject() : JsonObject(platform::Narrow(device.path));
  record["driver"] = OrNull(DriverName(device.driver_kind));
  // Only negative numbers stand for unknown; an ID or revision of 0 is recorded as 0.
  record["product_id"] = device.product_id >= 0 ? JsonObject(device.product_id) : JsonObject();
  record["board_revision"] =
      device.board_revision >= 0 ? JsonObject(device.board_revision) : JsonObject();
  record["firmware_before"] = VersionOrNull(device.firmware);
  record["firmware_before_date"] = DateOrNull(device.firmware);
}

JsonObject LogLines(const std::vector<UnicodeString>& log) {
  // Created as an array explicitly, so that an empty log gives [] and not null.
  JsonObject lines = JsonObject::array();
  for (const UnicodeString& line : log) lines.push_back(platform::Narrow(line));
  return lines;
}

}  // namespace

std::string FormatTimestamp(TimePoint time) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so the time of day is not negative even before 1970.
  // 36003412 ms after midnight gives 10:00:03.412.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<milliseconds>(time - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return text;
}

JsonObject EventObject(TimePoint time, const char* event) {
  JsonObject object = JsonObject::object();
  object["time"] = FormatTimestamp(time);
  object["event"] = event;
  return object;
}

JsonObject CheckRecord(const CheckOutcome& outcome, TimePoint time) {
  JsonObject record = EventObject(time, "check");
  record["result"] = CheckResultName(outcome.result);
  record["code"] = outcome.code;
  record["device_count"] = outcome.device_count;
  AddDevice(record, outcome.device);
  record["log"] = LogLines(outcome.log);
  return record;
}

const char* UpdateResultName(const UpdateOutcome& outcome) {
  // Decided by the updated flag alone; the code is recorded beside it and does not change the
  // name.
  return outcome.updated ? "updated" : "failed";
}

JsonObject UpdateRecord(const UpdateOutcome& outcome, TimePoint time) {
  JsonObject record = EventObject(time, "update");
  record["result"] = UpdateResultName(outcome);
  record["code"] = outcome.code;
  AddDevice(record, outcome.device);
  record["firmware_after"] = VersionOrNull(outcome.firmware_after);
  record["firmware_after_date"] = DateOrNull(outcome.firmware_after);
  // These three members exist only in this case, so a reader of the records has to expect them to
  // be absent.
  if (outcome.another_device) {
    record["reason"] = "another-device";
    record["serial_before"] = PrintableDeviceText(outcome.device.serial);
    record["serial_after"] = PrintableDeviceText(outcome.serial_after);
  }
  record["log"] = LogLines(outcome.log);
  return record;
}

std::string JsonLine(const JsonObject& object) {
  // The indent of -1 keeps the object on one line. With the default error handler, invalid UTF-8
  // would throw instead of being replaced.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PrintableDeviceText(const AnsiString& text) {
  // Tested as UTF-16 because bytes of UTF-8 would mislead: Ä is C3 84, and 84 alone would look
  // like a control character.
  UnicodeString wide = platform::Widen(text);
  for (char16_t& c : wide) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // U+2028 and U+2029 are no control characters but separate lines, so they become spaces as
    // well.
    if (control || c == 0x2028 || c == 0x2029) c = u' ';
  }
  return platform::Narrow(wide);
}
