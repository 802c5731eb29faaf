/*
 * Converts a recorded session to and from text that holds one JSON object a line, the header first
 * and then the entries. ParseSession cuts the text into lines, checks length and nesting before
 * parsing, and passes each value to ReadHeader or ReadEntry, which take its keys through Fields. A
 * broken rule throws Refusal, which ParseSession catches and reports with the line number.
 * HeaderLine and EntryLine write the same keys back. Lines must be read in order, since an entry's
 * number and tick are checked against the entry before it.
 */
#include "platform/record/session_format.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "platform/types.h"

namespace platform::record {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// An entry nests three levels at most (entry, ask or paths); anything deeper
// is refused before the JSON parser sees it, so its recursion stays bounded.
constexpr int kMaxNesting = 3;

// The array size must equal the number of words: surplus elements would be empty views, and OneOf
// would then accept an empty call name. A call added here needs the size raised too.
constexpr std::array<std::string_view, 24> kCalls = {
    "list",         "describe",     "unreachable",
    "register",     "unregister",     "legacy_open",    "ioctl",
    "legacy_close", "usb_open",     "usb_close",      "initialize",     "free",
    "descriptor",   "control",      "set_setting",    "get_setting",    "query_settings",
    "query_pipe",   "read_pipe",    "write_pipe",     "abort_pipe",     "reset_pipe",
    "flush_pipe",   "overlapped_result"};
constexpr std::array<std::string_view, 7> kSteps = {
    "plug", "unplug", "idle", "start", "click_update", "invoke_update", "close"};

// Thrown by the readers below and caught in ParseSession, which puts the line number in front.
// `what` therefore names only the fault within the line.
struct Refusal {
  std::string what;
};

// A text from the file as a message shows it: quoted, control characters
// escaped, so the message stays one line.
std::string Quote(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The first byte at which brackets nest deeper than kMaxNesting; 0 if none.
std::size_t TooDeep(std::string_view line) {
  // Brackets are only counted, not paired by type, and a stray closing one is ignored; the JSON
  // parser refuses such lines later. In {"ask":{"a":[[ the last bracket raises the depth to 4, and
  // the result is 14, its position counted from 1, which leaves 0 free to mean none.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // still taken as text.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) return i + 1;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

// Reads the object's keys one by one; every key must be taken, so an
// unknown or misspelt one is refused rather than ignored.
class Fields {
 public:
  // Keeps a reference, so the JSON object must outlive this reader.
  explicit Fields(const json& object) : object_(object) {}

  // Does not mark the key as taken. ReadEntry can therefore test for all the kinds first, and a
  // key that is only tested still fails AllTaken.
  bool Has(const char* key) const { return object_.contains(key); }

  // Marks the key as taken even if its value is refused afterwards. The String, Unsigned and Bool
  // readers all go through here, which is what makes AllTaken complete.
  const json* Find(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) return nullptr;
    taken_.push_back(key);
    return &*it;
  }
  // An optional key that is absent reads as an empty text, the same as one present but empty.
  // Where the two must differ, the caller asks Has first, as ReadCall does for "reply".
  std::string String(const char* key, bool required = true) {
    const json* value = Find(key);
    if (!value) {
      if (required) throw Refusal{std::string("\"") + key + "\" is missing"};
      return std::string();
    }
    if (!value->is_string()) throw Refusal{std::string("\"") + key + "\" is not a text"};
    return value->get<std::string>();
  }
  std::optional<uint64_t> Unsigned(const char* key, uint64_t max = UINT64_MAX) {
    const json* value = Find(key);
    if (!value) return std::nullopt;
    // The type test comes first, so get is reached only for an unsigned value. Both -1 and 5.0 are
    // refused, as neither is parsed as an unsigned integer.
    if (!value->is_number_unsigned() || value->get<uint64_t>() > max) {
      throw Refusal{std::string("\"") + key + "\" is not a whole number in range"};
    }
    return value->get<uint64_t>();
  }
  uint64_t RequiredUnsigned(const char* key, uint64_t max = UINT64_MAX) {
    const std::optional<uint64_t> value = Unsigned(key, max);
    if (!value) throw Refusal{std::string("\"") + key + "\" is missing"};
    return *value;
  }
  bool Bool(const char* key) {
    const json* value = Find(key);
    if (!value) throw Refusal{std::string("\"") + key + "\" is missing"};
    if (!value->is_boolean()) throw Refusal{std::string("\"") + key + "\" is not true or false"};
    return value->get<bool>();
  }
  // Call this after the last read. It also catches known keys in the wrong place: an "error"
  // beside a true "ok" is never read by ReadCall, so the line is refused.
  void AllTaken() const {
    for (const auto& [key, value] : object_.items()) {
      if (std::find(taken_.begin(), taken_.end(), key) == taken_.end()) {
        throw Refusal{"unknown key " + Quote(key)};
      }
    }
  }

 private:
  const json& object_;
  std::vector<std::string> taken_;
};

Header ReadHeader(const json& line) {
  if (!line.is_object()) throw Refusal{"the header is not an object"};
  Fields fields(line);
  const std::optional<uint64_t> version = fields.Unsigned("kvr7_session");
  if (!version) throw Refusal{"not a session recording (no \"kvr7_session\")"};
  // The version is checked before the other keys, so a recording in another format is refused for
  // its version and not for some key it lacks or adds.
  if (*version != static_cast<uint64_t>(kFormatVersion)) {
    throw Refusal{"format version " + std::to_string(*version) + " is not " +
                  std::to_string(kFormatVersion)};
  }
  Header header;
  header.program = fields.String("program");
  header.version = fields.String("version");
  header.platform = fields.String("platform");
  header.backend = fields.String("backend");
  header.front = fields.String("front");
  header.arguments = fields.String("arguments", /*required=*/false);
  if (header.front != "scenario" && header.front != "command" && header.front != "window") {
    throw Refusal{"unknown front " + Quote(header.front)};
  }
  fields.AllTaken();
  return header;
}

// Accepts a flat object of texts only; `what` names the object in the message. An empty object
// gives an empty map.
Entry::Texts ReadTexts(const json& object, const char* what) {
  if (!object.is_object()) throw Refusal{std::string(what) + " is not an object"};
  Entry::Texts texts;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) throw Refusal{std::string(what) + " field " + Quote(key) + " is not a text"};
    texts[key] = value.get<std::string>();
  }
  return texts;
}

void ReadCall(Fields& fields, Entry* entry) {
  entry->kind = Entry::Kind::kCall;
  entry->call = fields.String("call");
  if (!OneOf(kCalls, entry->call)) throw Refusal{"unknown call " + Quote(entry->call)};
  if (const json* ask = fields.Find("ask")) {
    if (!ask->is_object()) throw Refusal{"\"ask\" is not an object"};
    for (const auto& [key, value] : ask->items()) {
      // Only these scalar types are let through, matching what the builders in session_calls.cpp
      // put into an ask. Negative numbers, fractions, null and nested values are refused.
      if (!value.is_string() && !value.is_number_unsigned() && !value.is_boolean()) {
        throw Refusal{"\"ask\" field " + Quote(key) + " is not a text, number or truth value"};
      }
    }
    entry->ask = *ask;
  }
  entry->ok = fields.Bool("ok");
  if (!entry->ok) {
    // The upper bound passed here makes the narrowing to 32 bits lossless.
    entry->error = static_cast<uint32_t>(
        fields.RequiredUnsigned("error", std::numeric_limits<uint32_t>::max()));
    entry->text = fields.String("text", /*required=*/false);
  }
  entry->count = fields.Unsigned("count", std::numeric_limits<uint32_t>::max());
  // Has keeps an absent reply apart from an empty one: without the key `reply` stays unset, while
  // "" gives a reply of zero bytes.
  if (fields.Has("reply")) {
    std::vector<uint8_t> bytes;
    if (!FromHex(fields.String("reply"), &bytes)) throw Refusal{"\"reply\" is not hex bytes"};
    entry->reply = std::move(bytes);
  }
  entry->handle = fields.Unsigned("handle");
  if (const json* paths = fields.Find("paths")) {
    if (!paths->is_array()) throw Refusal{"\"paths\" is not a list"};
    std::vector<std::string> list;
    for (const json& path : *paths) {
      if (!path.is_string()) throw Refusal{"a path is not a text"};
      list.push_back(path.get<std::string>());
    }
    entry->paths = std::move(list);
  }
  if (const json* facts = fields.Find("facts")) entry->facts = ReadTexts(*facts, "\"facts\"");
  if (const json* devices = fields.Find("devices")) {
    if (!devices->is_array()) throw Refusal{"\"devices\" is not a list"};
    std::vector<Entry::Texts> list;
    for (const json& device : *devices) list.push_back(ReadTexts(device, "a device"));
    entry->devices = std::move(list);
  }
  // An absent "ms" becomes 0, and EntryLine leaves out a 0, so both forms read back the same.
  entry->ms = fields.Unsigned("ms", std::numeric_limits<uint32_t>::max()).value_or(0);
}

void ReadNotification(Fields& fields, Entry* entry) {
  entry->kind = Entry::Kind::kNotification;
  const std::string event = fields.String("notify");
  if (event != "arrival" && event != "removal") {
    throw Refusal{"\"notify\" is neither arrival nor removal"};
  }
  entry->arrival = event == "arrival";
  entry->registration = fields.RequiredUnsigned("registration");
  entry->interface_class = fields.String("class");
  Guid guid;
  // The GUID is parsed only to validate it; the entry keeps the text as it was written.
  if (!GuidFromString(entry->interface_class, &guid)) throw Refusal{"\"class\" is not a GUID"};
  entry->path = fields.String("path");
}

void ReadStep(Fields& fields, Entry* entry) {
  entry->kind = Entry::Kind::kStep;
  entry->step = fields.String("step");
  if (!OneOf(kSteps, entry->step)) throw Refusal{"unknown step " + Quote(entry->step)};
  entry->device = fields.String("device", /*required=*/false);
  // Both times stay optional, so a step with "ms" of 0 differs from one without it, unlike the
  // "ms" of a call.
  entry->step_ms = fields.Unsigned("ms", std::numeric_limits<uint32_t>::max());
  entry->after_ms = fields.Unsigned("after_ms", std::numeric_limits<uint32_t>::max());
}

Entry ReadEntry(const json& line, uint64_t previous_number, uint64_t earliest_tick) {
  if (!line.is_object()) throw Refusal{"an entry is not an object"};
  Fields fields(line);
  Entry entry;
  entry.number = fields.RequiredUnsigned("n");
  // Numbers must rise but may leave gaps. ParseSession passes 0 for the first entry, so the lowest
  // number accepted is 1.
  if (entry.number <= previous_number) {
    throw Refusal{"entry number " + std::to_string(entry.number) + " does not follow " +
                  std::to_string(previous_number)};
  }
  entry.tick = fields.RequiredUnsigned("t");
  // Equal ticks are allowed, so several entries may share one moment.
  if (entry.tick < earliest_tick) throw Refusal{"the tick goes back"};
  const int kinds = fields.Has("call") + fields.Has("notify") + fields.Has("step") +
                    fields.Has("end");
  // Each Has counts as 0 or 1: a line with both "call" and "step" sums to 2 and one with none to
  // 0, and both are refused. The last branch below can thus assume "end".
  if (kinds != 1) throw Refusal{"an entry is exactly one of call, notify, step and end"};
  if (fields.Has("call")) {
    ReadCall(fields, &entry);
  } else if (fields.Has("notify")) {
    ReadNotification(fields, &entry);
  } else if (fields.Has("step")) {
    ReadStep(fields, &entry);
  } else {
    entry.kind = Entry::Kind::kEnd;
    if (!fields.Bool("end")) throw Refusal{"\"end\" is not true"};
  }
  fields.AllTaken();
  return entry;
}

// The plain json type iterates its keys in sorted order, so the copy lists them alphabetically
// whatever order the ask was built in. The ordered type lets it sit inside an output line without
// changing the order of the keys around it.
ordered AskOrdered(const json& ask) {
  ordered out = ordered::object();
  for (const auto& [key, value] : ask.items()) out[key] = value;
  return out;
}

}  // namespace

std::string ToHex(const uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half comes first: 0x5c becomes "5c".
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

// Takes lowercase digits only, the form ToHex writes; "5C" is refused. An odd length fails before
// `bytes` is touched, but a bad digit leaves the bytes decoded so far in it, so use the result
// only on true.
bool FromHex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes->clear();
  bytes->reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

std::string HeaderLine(const Header& header) {
  ordered line;
  line["kvr7_session"] = kFormatVersion;
  line["program"] = header.program;
  line["version"] = header.version;
  line["platform"] = header.platform;
  line["backend"] = header.backend;
  line["front"] = header.front;
  line["arguments"] = header.arguments;
  // An indent of -1 keeps the object on one line, and the replace handler swaps invalid UTF-8 for
  // a replacement character where the default would throw. No line break is added, so the caller
  // has to supply it.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EntryLine(const Entry& entry) {
  ordered line;
  line["n"] = entry.number;
  line["t"] = entry.tick;
  switch (entry.kind) {
    case Entry::Kind::kCall:
      line["call"] = entry.call;
      line["ask"] = AskOrdered(entry.ask);
      line["ok"] = entry.ok;
      if (!entry.ok) {
        line["error"] = entry.error;
        line["text"] = entry.text;
      }
      // These test whether a value is present, not whether it is zero or empty: a count of 0 and
      // an empty reply are still written, and ReadCall restores them as present.
      if (entry.count) line["count"] = *entry.count;
      if (entry.reply) line["reply"] = ToHex(entry.reply->data(), entry.reply->size());
      if (entry.handle) line["handle"] = *entry.handle;
      if (entry.paths) line["paths"] = *entry.paths;
      if (entry.facts) line["facts"] = *entry.facts;
      if (entry.devices) line["devices"] = *entry.devices;
      if (entry.ms) line["ms"] = entry.ms;
      break;
    case Entry::Kind::kNotification:
      line["notify"] = entry.arrival ? "arrival" : "removal";
      line["registration"] = entry.registration;
      line["class"] = entry.interface_class;
      line["path"] = entry.path;
      break;
    case Entry::Kind::kStep:
      line["step"] = entry.step;
      if (!entry.device.empty()) line["device"] = entry.device;
      if (entry.step_ms) line["ms"] = *entry.step_ms;
      if (entry.after_ms) line["after_ms"] = *entry.after_ms;
      break;
    case Entry::Kind::kEnd:
      line["end"] = true;
      break;
  }
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keys come out sorted, so the texts of two asks can be compared by eye.
std::string DescribeCall(const std::string& call, const nlohmann::json& ask) {
  return call + " " + AskOrdered(ask).dump(-1, ' ', false, json::error_handler_t::replace);
}

// `*session` is assigned only once every line has passed, so a failure leaves the caller's session
// unchanged and sets `*error`. A header with no entries is accepted, and so is a recording that
// lacks an end line.
bool ParseSession(const std::string& text, Session* session, std::string* error) {
  if (text.size() > kMaxSessionBytes) {
    *error = "the file is larger than " + std::to_string(kMaxSessionBytes) + " bytes";
    return false;
  }
  Session parsed;
  std::size_t line_number = 0;
  std::size_t start = 0;
  uint64_t tick = 0;
  try {
    while (start < text.size()) {
      ++line_number;
      std::size_t end = text.find('\n', start);
      // A last line without a line break still counts. `start` then moves past the size and ends
      // the loop; with a final line break it lands exactly on the size, so no empty line is read.
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      // Lets files with CRLF line ends through.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLineBytes) {
        throw Refusal{"longer than " + std::to_string(kMaxLineBytes) + " bytes"};
      }
      if (const std::size_t at = TooDeep(line)) {
        throw Refusal{"nested too deep at byte " + std::to_string(at)};
      }
      // With exceptions off, bad input yields a discarded value, turned into a Refusal below. A
      // blank line also ends up here and is refused.
      const json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) throw Refusal{"not valid JSON"};
      if (line_number == 1) {
        parsed.header = ReadHeader(value);
        continue;
      }
      if (parsed.entries.size() >= kMaxEntries) {
        throw Refusal{"more than " + std::to_string(kMaxEntries) + " entries"};
      }
      // Checked before the new entry is read, so an end entry can only be the last one.
      if (!parsed.entries.empty() && parsed.entries.back().kind == Entry::Kind::kEnd) {
        throw Refusal{"an entry after the end"};
      }
      const uint64_t previous = parsed.entries.empty() ? 0 : parsed.entries.back().number;
      parsed.entries.push_back(ReadEntry(value, previous, tick));
      // Becomes the earliest tick the next entry may carry.
      tick = parsed.entries.back().tick;
    }
  } catch (const Refusal& refusal) {
    *error = "line " + std::to_string(line_number) + ": " + refusal.what;
    return false;
  }
  // Reached with 0 only for an empty text, as the loop then never ran and there was no header to
  // check.
  if (line_number == 0) {
    *error = "the file is empty";
    return false;
  }
  *session = std::move(parsed);
  return true;
}

}  // namespace platform::record
