/*
 * Turns the JSON text of a simulator scenario into a Scenario of devices, steps and one
 * registration flag, or into a one-line error. LoadScenario runs Parse, which checks the nesting
 * depth on the raw text, parses the JSON and then reads the devices before the steps that name
 * them. The readers below it take a value and `where`, its path in the file, and throw
 * ScenarioError through Fail at the first problem. ApplyDeviceKeys serves both a device and its
 * `returns_as`, which is kept as a patch to run later. The caller's Scenario is replaced only when
 * everything was read.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

// Used when a step gives no `ms` key.
constexpr uint32_t kDefaultIdleMs = 100;
// Deepest nesting of objects and arrays a file may have. A file needs five
// levels (file, devices, device, faults, fault) and one more for each
// `returns_as` inside a `returns_as`; the bound keeps every part of loading
// (parsing, copying a `returns_as`, showing a value in an error) far from
// the stack's limit.
constexpr int kMaxNesting = 64;

// Thrown inside the loader only; LoadScenario turns it into the error text.
struct ScenarioError {
  std::string text;
};

// Throws instead of returning, so the readers need no error result and can go on as if the value
// were good. `where` is a path such as "devices.a.faults[0].request".
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw ScenarioError{where + ": " + what};
}

std::string Shown(const Json& value) { return value.dump(); }

// The error is printed as one line: control characters of names and keys
// taken from the file are shown escaped.
std::string OneLine(const std::string& text) {
  std::string line;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20) {
      line += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      line += escaped;
    }
  }
  return line;
}

// Accepts a JSON integer or a string of decimal or 0x-prefixed hex digits, since JSON itself has
// no hex numbers. "0x10" and 16 give the same result. Anything above `max` is refused rather than
// cut.
uint64_t ParseNumber(const Json& value, const std::string& where, uint64_t max) {
  uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    // The unsigned case was taken above, so what arrives here is negative.
    Fail(where, "number out of range " + Shown(value));
  } else if (value.is_number_float()) {
    Fail(where, "malformed number " + Shown(value));
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // The size test leaves a bare "0x" to the decimal branch, where the x makes it malformed.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const auto valid = [hex](unsigned char c) { return hex ? std::isxdigit(c) : std::isdigit(c); };
    // Checking the characters first matters because stoull itself would accept leading spaces and
    // a sign. Sixteen digits in either base fit 64 bits, so leading zeros beyond that length are
    // refused too.
    if (digits.empty() || digits.size() > 16 || !std::all_of(digits.begin(), digits.end(), valid)) {
      Fail(where, "malformed number " + Shown(value));
    }
    try {
      n = std::stoull(digits, nullptr, hex ? 16 : 10);
    } catch (...) {
      Fail(where, "malformed number " + Shown(value));
    }
  } else {
    Fail(where, "expected a number, got " + Shown(value));
  }
  if (n > max) Fail(where, "number out of range " + Shown(value));
  return n;
}

// This and the two narrower readers below pass their type's largest value as the limit, so the
// cast cannot lose bits.
uint32_t U32(const Json& v, const std::string& where) {
  return static_cast<uint32_t>(ParseNumber(v, where, std::numeric_limits<uint32_t>::max()));
}
uint16_t U16(const Json& v, const std::string& where) {
  return static_cast<uint16_t>(ParseNumber(v, where, 0xFFFF));
}
uint8_t U8(const Json& v, const std::string& where) {
  return static_cast<uint8_t>(ParseNumber(v, where, 0xFF));
}

bool Bool(const Json& v, const std::string& where) {
  if (!v.is_boolean()) Fail(where, "expected true or false, got " + Shown(v));
  return v.get<bool>();
}

std::string String(const Json& v, const std::string& where) {
  if (!v.is_string()) Fail(where, "expected a string, got " + Shown(v));
  return v.get<std::string>();
}

Version ParseVersion(const Json& v, const std::string& where) {
  const std::string text = String(v, where);
  Version version;
  uint64_t parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', start) : text.size();
    const std::string part = end == std::string::npos ? "" : text.substr(start, end - start);
    // At most ten digits are let through, so stoull cannot overflow 64 bits; the real ranges are
    // checked after the loop.
    if (part.empty() || part.size() > 10 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); })) {
      Fail(where, "malformed version " + Shown(v) + " (expected major.minor.build)");
    }
    parts[i] = std::stoull(part);
    start = end + 1;
  }
  if (parts[0] > 255 || parts[1] > 255 || parts[2] > std::numeric_limits<uint32_t>::max()) {
    Fail(where, "version number out of range " + Shown(v));
  }
  version.major = static_cast<uint8_t>(parts[0]);
  version.minor = static_cast<uint8_t>(parts[1]);
  version.build = static_cast<uint32_t>(parts[2]);
  return version;
}

// Reads pairs of hex digits separated by spaces: "02 00" gives two bytes, while "0200" and "02 0"
// are refused. Extra spaces are skipped, and an empty text gives no bytes, which for a fault means
// an empty reply.
std::vector<uint8_t> ParseHexBytes(const Json& v, const std::string& where) {
  const std::string text = String(v, where);
  std::vector<uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        (i + 2 < text.size() && text[i + 2] != ' ')) {
      Fail(where, "malformed hex bytes " + Shown(v) + " (expected pairs like \"02 00\")");
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

void ExpectObject(const Json& v, const std::string& where) {
  if (!v.is_object()) Fail(where, "expected an object, got " + Shown(v));
}

// Unknown keys are errors, so a misspelt key is reported instead of silently leaving a default in
// place.
void CheckKeys(const Json& object, const std::string& where, const std::set<std::string>& known) {
  for (const auto& item : object.items()) {
    if (!known.count(item.key())) Fail(where, "unknown key \"" + item.key() + "\"");
  }
}

RequestFault ParseFault(const Json& f, const std::string& where) {
  ExpectObject(f, where);
  CheckKeys(f, where, {"request", "value", "index", "from_call", "calls", "fail", "reply_len", "reply"});
  // Presence is tested before the lookup, because indexing a const JSON object with a missing key
  // is undefined in this library.
  if (!f.contains("request")) Fail(where, "missing key \"request\"");
  RequestFault fault;
  fault.request = U8(f["request"], where + ".request");
  if (f.contains("value")) fault.value = U16(f["value"], where + ".value");
  if (f.contains("index")) fault.index = U16(f["index"], where + ".index");
  if (f.contains("from_call")) {
    fault.from_call = U32(f["from_call"], where + ".from_call");
    // RequestFault counts matching calls from 1, so 0 would name a call that does not exist.
    if (fault.from_call == 0) Fail(where + ".from_call", "calls are counted from 1");
  }
  // With from_call 3 and calls 2 the third and fourth matching calls are affected. Left out, calls
  // stays 0 and the window has no end.
  if (f.contains("calls")) fault.calls = U32(f["calls"], where + ".calls");
  int kinds = 0;
  if (f.contains("fail")) {
    // "fail": false is refused because it would still count as a kind of fault below while asking
    // for none.
    if (!Bool(f["fail"], where + ".fail")) Fail(where + ".fail", "must be true when given");
    fault.kind = RequestFault::Kind::kFail;
    ++kinds;
  }
  if (f.contains("reply_len")) {
    fault.kind = RequestFault::Kind::kReplyLen;
    fault.reply_len = U32(f["reply_len"], where + ".reply_len");
    ++kinds;
  }
  if (f.contains("reply")) {
    fault.kind = RequestFault::Kind::kReply;
    fault.reply = ParseHexBytes(f["reply"], where + ".reply");
    ++kinds;
  }
  // Each branch above sets the kind, so with two of them the later would win unnoticed; with none
  // the fault would fall back to a stall nobody asked for.
  if (kinds != 1) Fail(where, "exactly one of \"fail\", \"reply_len\", \"reply\" is needed");
  return fault;
}

InterfaceClass ParseClass(const Json& v, const std::string& where) {
  const std::string text = String(v, where);
  if (text == "legacy") return InterfaceClass::kLegacy;
  if (text == "winusb") return InterfaceClass::kWinUsb;
  if (text == "alt-legacy") return InterfaceClass::kAltLegacy;
  Fail(where, "unknown class " + Shown(v) + " (legacy, winusb or alt-legacy)");
}

ProgramState ParseProgramState(const Json& v, const std::string& where) {
  const std::string text = String(v, where);
  if (text == "application") return ProgramState::kApplication;
  if (text == "loader") return ProgramState::kLoader;
  Fail(where, "unknown program state " + Shown(v) + " (application or loader)");
}

// Declared early because the two functions call each other: a device may hold a `returns_as`, and
// that may hold another.
void ApplyDeviceKeys(const Json& d, const std::string& where, DeviceConfig* c);

// Builds the patch that changes a device's configuration later. The keys are applied to a copy of
// `base` first, so mistakes surface while the file is loaded, with their path. When the patch runs
// it sets the keys it names and leaves the other fields of the given configuration as they are.
ConfigPatch ParseReturnsAs(const Json& v, const std::string& where, const DeviceConfig& base) {
  ExpectObject(v, where);
  DeviceConfig scratch = base;
  ApplyDeviceKeys(v, where, &scratch);  // validates now; the patch cannot fail later
  // The patch outlives the parsed file, so it owns its JSON; copies of the patch share that one
  // object.
  auto keys = std::make_shared<const Json>(v);
  return [keys, where](DeviceConfig& config) { ApplyDeviceKeys(*keys, where, &config); };
}

// Applies the given keys to `*c` in the order of the file and leaves the other fields alone, so
// the caller's values act as defaults. An unknown key is caught by the last branch, which is why
// CheckKeys is not called here. The device's name is not a key, so a `returns_as` cannot rename
// it.
void ApplyDeviceKeys(const Json& d, const std::string& where, DeviceConfig* c) {
  for (const auto& item : d.items()) {
    const std::string& key = item.key();
    const Json& v = item.value();
    const std::string at = where + "." + key;
    if (key == "class") c->interface_class = ParseClass(v, at);
    else if (key == "port") c->port = String(v, at);
    else if (key == "serial") c->serial = String(v, at);
    else if (key == "driver") {
      // Not the family's driver: "none", or the driver another maker's
      // installation bound it to.
      const std::string driver = String(v, at);
      if (driver.empty()) Fail(at, "must name a driver or be \"none\"");
      // Any value of this key leaves the device unbound; "none" differs from another driver's name
      // only in the empty foreign_driver.
      c->bound = false;
      c->foreign_driver = driver == "none" ? std::string() : driver;
    }
    else if (key == "idProduct") c->id_product = U16(v, at);
    else if (key == "bcdDevice") c->bcd_device = U16(v, at);
    else if (key == "firmware") c->firmware = ParseVersion(v, at);
    else if (key == "date") c->date = String(v, at);
    else if (key == "text") c->text = String(v, at);
    else if (key == "board_revision") c->board_revision = U8(v, at);
    else if (key == "board_revision_value") c->board_revision_value = U32(v, at);
    else if (key == "transfer_mode_value") c->transfer_mode_value = U32(v, at);
    else if (key == "max_packet_size") c->max_packet_size = U16(v, at);
    else if (key == "driver_version") c->driver_version = ParseVersion(v, at);
    else if (key == "program_state") c->program_state = ParseProgramState(v, at);
    else if (key == "leave_ms") c->leave_ms = U32(v, at);
    else if (key == "return_ms") c->return_ms = U32(v, at);
    else if (key == "never_leaves") c->never_leaves = Bool(v, at);
    else if (key == "never_returns") c->never_returns = Bool(v, at);
    else if (key == "iso_alt_setting") c->iso_alt_setting = Bool(v, at);
    else if (key == "bulk_accept") c->bulk_accept = U32(v, at);
    else if (key == "bulk_stall_after") c->bulk_stall_after = U32(v, at);
    else if (key == "returns_as") c->returns_as = ParseReturnsAs(v, at, *c);
    else if (key == "check_values") {
      if (!v.is_array() || v.size() != 2) Fail(at, "expected [first, second], got " + Shown(v));
      c->check_values = std::make_pair(U32(v[0], at + "[0]"), U32(v[1], at + "[1]"));
    } else if (key == "faults") {
      if (!v.is_array()) Fail(at, "expected a list of faults, got " + Shown(v));
      // A list of faults replaces the one already there, so a `returns_as` with an empty list
      // removes the device's faults.
      c->faults.clear();
      for (std::size_t i = 0; i < v.size(); ++i) {
        c->faults.push_back(ParseFault(v[i], at + "[" + std::to_string(i) + "]"));
      }
    } else {
      Fail(where, "unknown key \"" + key + "\"");
    }
  }
}

void ParseDevices(const Json& devices, Scenario* out) {
  ExpectObject(devices, "devices");
  std::size_t position = 0;
  for (const auto& item : devices.items()) {
    ++position;
    const std::string where = "devices." + item.key();
    // The name is how steps and trace lines refer to the device.
    if (item.key().empty()) Fail("devices", "a device needs a non-empty name");
    ExpectObject(item.value(), where);
    DeviceConfig config;
    config.name = item.key();
    // The default port follows the device's place in the file, so the second device gets "1-2"
    // even if the first names its own port. It is set before the keys are applied, so that a
    // `port` key can override it.
    config.port = "1-" + std::to_string(position);
    ApplyDeviceKeys(item.value(), where, &config);
    out->devices.push_back(std::move(config));
  }
}

// The keys a step may have depend on its `do` value, so that value is read and checked first. `ms`
// on a plug step, for instance, is an unknown key.
Step ParseStep(const Json& s, const std::string& where, const Scenario& scenario) {
  ExpectObject(s, where);
  if (!s.contains("do")) Fail(where, "missing key \"do\"");
  Step step;
  step.do_ = String(s["do"], where + ".do");
  const bool device_step = step.do_ == "plug" || step.do_ == "unplug";
  std::set<std::string> known{"do"};
  if (device_step) known = {"do", "device", "after_ms"};
  else if (step.do_ == "idle") known = {"do", "ms"};
  else if (step.do_ != "start" && step.do_ != "click_update" && step.do_ != "invoke_update" &&
           step.do_ != "close") {
    Fail(where + ".do", "unknown step " + Shown(s["do"]));
  }
  CheckKeys(s, where, known);
  if (device_step) {
    if (!s.contains("device")) Fail(where, "missing key \"device\"");
    step.device = String(s["device"], where + ".device");
    // Steps name devices by text, so a name is checked against the devices read earlier; an
    // unknown one fails at load time instead of in the middle of a run.
    const bool known_device =
        std::any_of(scenario.devices.begin(), scenario.devices.end(),
                    [&](const DeviceConfig& d) { return d.name == step.device; });
    if (!known_device) Fail(where + ".device", "unknown device " + Shown(s["device"]));
    if (s.contains("after_ms")) step.after_ms = U32(s["after_ms"], where + ".after_ms");
  }
  step.ms = s.contains("ms") ? U32(s["ms"], where + ".ms") : kDefaultIdleMs;
  return step;
}

// The 1-based byte at which objects and arrays nest deeper than
// kMaxNesting, if anywhere. Looks at the raw text, before any part of the
// loader could recurse into it.
std::optional<std::size_t> TooDeep(const std::string& text) {
  // Brackets inside strings do not count, and an escaped quote does not end a string. The depth
  // does not go below zero on a surplus closing bracket; such text is left for the parser to
  // report. With 65 opening brackets in a row the result is 65.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) return i + 1;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

void Parse(const std::string& text, Scenario* out) {
  if (const auto at = TooDeep(text)) {
    throw ScenarioError{"nested deeper than " + std::to_string(kMaxNesting) + " levels at byte " +
                        std::to_string(*at)};
  }
  Json root;
  try {
    // The library's own message is replaced by the byte position, which keeps the error short.
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw ScenarioError{"malformed JSON at byte " + std::to_string(e.byte)};
  }
  ExpectObject(root, "file");
  CheckKeys(root, "file", {"devices", "steps", "fail_notification_registration"});
  // The devices are read first wherever they stand in the file, because ParseStep looks their
  // names up in `out`.
  if (root.contains("devices")) ParseDevices(root["devices"], out);
  if (root.contains("fail_notification_registration")) {
    out->fail_notification_registration =
        Bool(root["fail_notification_registration"], "fail_notification_registration");
  }
  if (root.contains("steps")) {
    const Json& steps = root["steps"];
    if (!steps.is_array()) Fail("steps", "expected a list, got " + Shown(steps));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Steps are numbered from 1 in errors, unlike the faults, whose index in the path starts at
      // 0.
      out->steps.push_back(ParseStep(steps[i], "step " + std::to_string(i + 1), *out));
    }
  }
}

}  // namespace

bool LoadScenario(const std::string& json_text, Scenario* out, std::string* error) {
  // Parsing fills a local object, so a file that fails halfway leaves `*out` as it was.
  Scenario scenario;
  try {
    Parse(json_text, &scenario);
  } catch (const ScenarioError& e) {
    if (error) *error = OneLine(e.text);
    return false;
  } catch (const std::exception& e) {
    if (error) *error = OneLine(std::string("unreadable scenario: ") + e.what());
    return false;
  }
  if (out) *out = std::move(scenario);
  if (error) error->clear();
  return true;
}

bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
  // Binary mode keeps line ends as they are, so the byte positions in errors match the file on
  // disk.
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  if (file) text << file.rdbuf();
  if (!file || file.bad()) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  return LoadScenario(text.str(), out, error);
}

}  // namespace sim
