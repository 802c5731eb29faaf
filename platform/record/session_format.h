// A recorded session: what one run of a program asked of its platform
// backend and what came back, as JSON lines (one object per line, readable
// in a diff, kept in the repository as tests). The first line is the
// header; every line after it is one entry, numbered from 1 ("n") and
// stamped with the tick, in ms since the recording began ("t"):
//
//   {"kvr7_session":1,"program":"kvr7-sim","version":"1.4.0","platform":"linux",
//    "backend":"simulated","front":"scenario","arguments":""}
//   {"n":1,"t":0,"step":"plug","device":"a"}
//   {"n":4,"t":110,"call":"usb_open","ask":{"path":"/sim/usb/1"},"ok":true,"handle":2}
//   {"n":5,"t":110,"call":"control","ask":{...},"ok":true,"count":6,"reply":"0a0b..","ms":1}
//   {"n":9,"t":2210,"notify":"arrival","registration":1,"class":"{...}","path":"..."}
//   {"n":80,"t":2320,"end":true}
//
// A call's "ask" is everything the program passed (replay matches it
// exactly); "ok", "error" and "text" (failures), "count", "reply" (bytes as
// lower-case hex), "handle" (the object a call made), "paths" (a listing)
// and "ms" (the call's duration) are what came back. Steps are the front
// end's own actions (a scenario's steps, the window's start, update and
// close). docs/session-format.md describes every call.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform::record {

// The format's version, in the header's "kvr7_session". A reader refuses
// any other.
inline constexpr int kFormatVersion = 1;

// Bounds of what the reader accepts: a file, a line, the entries.
inline constexpr std::size_t kMaxSessionBytes = 64u << 20;
inline constexpr std::size_t kMaxLineBytes = 1u << 20;
inline constexpr std::size_t kMaxEntries = 1u << 20;

struct Header {
  std::string program;    // "kvr7-update", "kvr7-sim"
  std::string version;    // the program's version
  std::string platform;   // "linux", "windows"
  std::string backend;    // "simulated" or "devices"
  std::string front;      // "scenario", "command" or "window"
  std::string arguments;  // the command's arguments (front "command")
};

struct Entry {
  enum class Kind { kCall, kNotification, kStep, kEnd };
  Kind kind = Kind::kCall;
  uint64_t number = 0;  // "n"
  uint64_t tick = 0;    // "t"

  // kCall: the call and what the program passed (scalars only).
  std::string call;
  nlohmann::json ask = nlohmann::json::object();
  // kCall: what came back.
  bool ok = true;
  uint32_t error = 0;  // last-error code of a failure
  std::string text;    // its text
  std::optional<uint64_t> count;
  std::optional<std::vector<uint8_t>> reply;
  std::optional<uint64_t> handle;
  std::optional<std::vector<std::string>> paths;  // UTF-8
  // What a lookup in the system's records answered: `describe`'s facts
  // ("port", "serial"), `unreachable`'s devices ("cause", "port",
  // "driver"). Texts, UTF-8.
  using Texts = std::map<std::string, std::string>;
  std::optional<Texts> facts;
  std::optional<std::vector<Texts>> devices;
  uint64_t ms = 0;

  // kNotification: an arrival (else a removal) dispatched to the target of
  // a registration.
  bool arrival = true;
  uint64_t registration = 0;
  std::string interface_class;  // "{XXXXXXXX-...}"
  std::string path;             // UTF-8

  // kStep: a step word of the scenario format and its fields.
  std::string step;
  std::string device;
  std::optional<uint64_t> step_ms;
  std::optional<uint64_t> after_ms;
};

struct Session {
  Header header;
  std::vector<Entry> entries;
};

// One line, without its line feed.
std::string HeaderLine(const Header& header);
std::string EntryLine(const Entry& entry);

// The call as a message names it: `call {ask}`.
std::string DescribeCall(const std::string& call, const nlohmann::json& ask);

// Reads a whole session. False, with one line saying what is wrong and on
// which line in `*error`, for anything that is not a session of this
// format within the bounds above. Entry numbers must rise (a line taken out
// by hand leaves a gap, and the replay names the number where it differs);
// ticks must not go back.
bool ParseSession(const std::string& text, Session* session, std::string* error);

std::string ToHex(const uint8_t* bytes, std::size_t size);
bool FromHex(const std::string& text, std::vector<uint8_t>* bytes);

}  // namespace platform::record
