/*
 * Turns the outcome of a check or an update into a DeviceResult and renders that one value as a
 * terminal line, a CSV row or a JSON record. ResultOfCheck and ResultOfUpdate leave the number and
 * the local time at their defaults, so the caller has to set both before rendering. ResultOfRecord
 * reads a record back, from which ReportRow can build the row again. The result travels as a token
 * and becomes words only in the line and the row; port, serial, path and reason go through
 * Printable when they are rendered.
 */
#include "app/cli/device_result.h"

#include <algorithm>
#include <ctime>

#include "app/core/language.h"
#include "platform/strings.h"

namespace {

// These words are stored in records and compared when a record is read back. With a changed
// spelling, ResultOfRecord would reject the records written before.
const char* const kUpdated = "updated";
const char* const kNotNeeded = "not-needed";
const char* const kUnsuitable = "unsuitable";
const char* const kForeign = "foreign";
const char* const kFailed = "failed";

// The header and the order of a row's fields.
const char* const kColumns[] = {"number", "time",           "port",          "serial", "path",
                                "firmware_before", "firmware_after", "result", "reason"};

// Stands for a missing firmware version in the terminal line and for a time that cannot be
// formatted. The CSV row leaves a missing version empty and the JSON record holds null instead.
const char* const kUnknown = "?";
const char* const kNoSerial = "-";

// Falls back to the interface path, so the port is empty only when the path is empty too.
std::string PortOf(const CheckedDevice& device) {
  return device.port.empty() ? platform::Narrow(device.path) : device.port;
}

// Fills what a check and an update have in common. The result, the firmware afterwards and the
// reason stay empty for the two callers to set.
DeviceResult Of(const CheckedDevice& device) {
  DeviceResult result;
  result.port = PortOf(device);
  result.serial = device.serial;
  result.path = platform::Narrow(device.path);
  result.firmware_before = device.firmware.Text();
  return result;
}

std::string Printable(const std::string& text) { return PrintableDeviceText(text); }

// A missing key, a null and a value of another type all give an empty string. This undoes
// ResultRecord, which writes null for an empty field.
std::string StringOr(const JsonObject& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return std::string();
  return found->get<std::string>();
}

}  // namespace

// Built on the first call and kept from then on. ResultOfRecord takes begin() and end() from
// separate calls, which works only because each call returns the same vector.
const std::vector<std::string>& ResultTokens() {
  static const std::vector<std::string> tokens = {kUpdated, kNotNeeded, kUnsuitable, kForeign,
                                                  kFailed};
  return tokens;
}

// The word in the user's language, for the terminal line. The CSV row uses ResultWord instead, so
// its result column does not change with the language. An unknown token is shown with blanks
// rather than dropped.
std::string ResultText(const std::string& token) {
  if (token == kUpdated) return Tr("aktualisiert");
  if (token == kNotNeeded) return Tr("nicht nötig");
  if (token == kUnsuitable) return Tr("ungeeignet");
  if (token == kForeign) return Tr("fremd");
  if (token == kFailed) return Tr("fehlgeschlagen");
  return ResultWord(token);
}

std::string ResultWord(const std::string& token) {
  std::string word = token;
  std::replace(word.begin(), word.end(), '-', ' ');
  return word;
}

// A CheckResult without a case of its own falls to the default and yields no result, so a new
// value that ends a device's turn needs a case here.
std::optional<DeviceResult> ResultOfCheck(const CheckOutcome& outcome,
                                          const FailureReasonText& reason) {
  DeviceResult result = Of(outcome.device);
  switch (outcome.result) {
    case CheckResult::kNotRequired:
      result.result = kNotNeeded;
      break;
    case CheckResult::kUnsuitable:
      result.result = kUnsuitable;
      break;
    case CheckResult::kForeignProduct:
      result.result = kForeign;
      break;
    // Both cases mean that the check could not tell what the device is, so they count as failures
    // and are the only ones to carry the reason.
    case CheckResult::kTypeUnknown:
    case CheckResult::kOpenFailed:
      result.result = kFailed;
      result.reason = reason.text;
      result.reason_token = reason.token;
      break;
    default:
      return std::nullopt;
  }
  // Only a failure leaves the firmware unknown; a device that was only
  // checked keeps what it runs.
  if (result.result != kFailed) result.firmware_after = result.firmware_before;
  return result;
}

DeviceResult ResultOfUpdate(const UpdateOutcome& outcome, const FailureReasonText& reason) {
  DeviceResult result = Of(outcome.device);
  result.result = outcome.updated ? kUpdated : kFailed;
  // When another device was found, its version is left out: the line then shows "?" and the row an
  // empty field, not a version under the wrong serial.
  result.firmware_after = outcome.another_device ? std::string() : outcome.firmware_after.Text();
  if (!outcome.updated) {
    result.reason = reason.text;
    result.reason_token = reason.token;
    // A token from the caller takes precedence; this one only fills the gap, and only for a failed
    // update.
    if (result.reason_token.empty() && outcome.another_device) {
      result.reason_token = "another-device";
    }
  }
  return result;
}

// The values fill the seven placeholders in order, so a translation of the format must keep that
// order. Missing values get a visible mark: without a serial and a version afterwards, the line
// reads "serial -" and "2.1.400 -> ?".
std::string ResultLine(const DeviceResult& result) {
  std::string line = TrF(
      "%s  %s  Port %s  Seriennummer %s  %s -> %s  %s",
      {std::to_string(result.number), result.local_time, Printable(result.port),
       result.serial.empty() ? kNoSerial : Printable(result.serial),
       result.firmware_before.empty() ? kUnknown : result.firmware_before,
       result.firmware_after.empty() ? kUnknown : result.firmware_after,
       ResultText(result.result)});
  if (!result.reason.empty()) line += ": " + Printable(result.reason);
  return line;
}

// The fields x and a"b become x,"a""b" followed by CRLF. An empty field leaves nothing between its
// commas, and an empty list gives just the line end.
std::string CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    const std::string& field = fields[i];
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
      line += field;
      continue;
    }
    line += '"';
    for (const char c : field) {
      // Adds the extra quote; the next statement appends the quote itself, which makes the pair.
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  return line + "\r\n";
}

std::string ReportHeader() {
  return CsvLine(std::vector<std::string>(std::begin(kColumns), std::end(kColumns)));
}

// Device texts are made valid UTF-8 on one line; quoting would carry line
// breaks, but a row per line is what people and simple tools expect.
std::string ReportRow(const DeviceResult& result) {
  // The nine values must stay in the order of kColumns, since nothing checks one against the
  // other. A new column needs an entry in both places.
  return CsvLine({std::to_string(result.number), result.local_time, Printable(result.port),
                  Printable(result.serial), Printable(result.path), result.firmware_before,
                  result.firmware_after, ResultWord(result.result), Printable(result.reason)});
}

// Each key is present in every record, with null where an optional value is empty. The event name
// and the keys must match those ResultOfRecord looks up.
JsonObject ResultRecord(const DeviceResult& result, TimePoint time) {
  JsonObject record = EventObject(time, "device_result");
  record["number"] = result.number;
  record["local_time"] = result.local_time;
  record["port"] = Printable(result.port);
  record["serial"] = result.serial.empty() ? JsonObject() : JsonObject(Printable(result.serial));
  record["device_path"] = Printable(result.path);
  record["firmware_before"] =
      result.firmware_before.empty() ? JsonObject() : JsonObject(result.firmware_before);
  record["firmware_after"] =
      result.firmware_after.empty() ? JsonObject() : JsonObject(result.firmware_after);
  // The raw token, not the word: ResultOfRecord accepts nothing but a member of ResultTokens().
  record["result"] = result.result;
  record["reason"] = result.reason.empty() ? JsonObject() : JsonObject(Printable(result.reason));
  record["reason_token"] =
      result.reason_token.empty() ? JsonObject() : JsonObject(Printable(result.reason_token));
  return record;
}

std::optional<DeviceResult> ResultOfRecord(const JsonObject& record) {
  if (StringOr(record, "event") != "device_result") return std::nullopt;
  DeviceResult result;
  const auto number = record.find("number");
  // A number that is missing or not an integer leaves the default 0, and the record is still
  // accepted.
  if (number != record.end() && number->is_number_integer()) result.number = number->get<int>();
  // The time and the two versions are made printable here because ResultLine and ReportRow insert
  // them as they are. The other texts are treated when they are rendered.
  result.local_time = Printable(StringOr(record, "local_time"));
  result.port = StringOr(record, "port");
  result.serial = StringOr(record, "serial");
  result.path = StringOr(record, "device_path");
  result.firmware_before = Printable(StringOr(record, "firmware_before"));
  result.firmware_after = Printable(StringOr(record, "firmware_after"));
  result.result = StringOr(record, "result");
  // An unknown or missing result rejects the whole record, so callers only get results that
  // ResultText and ResultWord have a word for.
  if (std::find(ResultTokens().begin(), ResultTokens().end(), result.result) ==
      ResultTokens().end()) {
    return std::nullopt;
  }
  result.reason = StringOr(record, "reason");
  result.reason_token = StringOr(record, "reason_token");
  return result;
}

std::string ClockText(TimePoint time, bool utc) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // The commands run on one thread: the C library's shared result is safe.
  const std::tm* parts = utc ? std::gmtime(&seconds) : std::localtime(&seconds);
  // The C library returns null for a time it cannot break down into a calendar date.
  if (parts == nullptr) return std::string(kUnknown);
  // A date with a four-digit year takes 19 characters and the terminator. If the text did not fit,
  // strftime would return 0 and leave the buffer's content unspecified, hence the "?" below.
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", parts) == 0) {
    return std::string(kUnknown);
  }
  return text;
}
