#include "tests/campaign/scenario_generator.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace campaign {

uint64_t Random::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

using Json = nlohmann::ordered_json;

// The release the updater carries; devices claiming it or more after a
// return are "upward" claims.
constexpr uint32_t kTargetMajor = 2, kTargetMinor = 2, kTargetBuild = 512;

struct FirmwareVersion {
  uint32_t major, minor, build;
};

bool AtLeastTarget(const FirmwareVersion& v) {
  if (v.major != kTargetMajor) return v.major > kTargetMajor;
  if (v.minor != kTargetMinor) return v.minor > kTargetMinor;
  return v.build >= kTargetBuild;
}

std::string Text(const FirmwareVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

// Versions around every threshold the updater compares against: the
// separate stop commands (below 2.0.328), the descriptor walk (below
// 2.0.329), the closing requests (2.0.327), the carried release (2.2.512).
const FirmwareVersion kVersions[] = {
    {2, 1, 400}, {2, 1, 400}, {2, 1, 400}, {2, 1, 400}, {2, 0, 326}, {2, 0, 327},
    {2, 0, 328}, {2, 0, 329}, {2, 2, 511}, {2, 2, 512}, {2, 3, 0},   {1, 9, 99},
};
// Only versions below the carried release: what a lying identity reply or
// a device coming back after a failed swap may claim.
const FirmwareVersion kLowerVersions[] = {
    {2, 1, 400}, {2, 0, 326}, {2, 0, 327}, {2, 2, 511}, {0, 0, 0}, {1, 255, 65535},
};

// A control request the updater sends, with the reply size it asks for (0:
// OUT or no data stage) so that cut and replaced replies come near it.
struct Request {
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint32_t reply_size;
};
const Request kRequests[] = {
    {0xDF, 1, 0, 7},      // identity
    {0xDF, 3, 0, 32},     // date
    {0xDF, 4, 0, 64},     // version text
    {0xDF, 0x10, 0, 8},   // program state
    {0xDF, 0x10, 4, 29},  // check record
    {0xDF, 0x11, 0, 4},   // board revision
    {0xDF, 0x12, 7, 4},   // transfer mode
    {0xE1, 0x10, 1, 3},   // swap init
    {0xE1, 0x10, 0, 0},   // header (OUT)
    {0xE1, 0x10, 2, 3},   // swap finish
    {0xE1, 0x10, 3, 3},   // start the new firmware
    {0xE1, 0xFF, 0, 4},   // status
    {0xD1, 0x0B, 0, 0},   // stop
    {0xD5, 0x0D, 0, 0},   // prepare
    {0xE0, 0x16, 0x10, 0},  // generic-driver open
    {0xE0, 0x13, 1, 0},   // closing request
    {0xE2, 2, 0, 0},      // timer (any index)
    {0xE2, 3, 3, 0},      // restart into the firmware
    {0x06, 0x100, 0, 18},  // device descriptor
    {0x06, 0x200, 0, 32},  // configuration descriptor
    {0x0B, 0, 0, 0},      // set interface
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", b);
    if (!text.empty()) text += ' ';
    text += pair;
  }
  return text;
}

std::vector<uint8_t> IdentityReply(const FirmwareVersion& v, uint8_t board) {
  return {static_cast<uint8_t>(v.build), static_cast<uint8_t>(v.build >> 8),
          static_cast<uint8_t>(v.build >> 16), static_cast<uint8_t>(v.build >> 24),
          static_cast<uint8_t>(v.major), static_cast<uint8_t>(v.minor), board};
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : r_(seed) {}
  std::string Run();
  CommandScenario Command();

 private:
  Json Device(bool main);
  void DropCheckLies(Json& faults);
  Json Fault();
  Json ReturnsAs();
  void Steps(Json& steps, const std::vector<std::string>& names);
  void Step(Json& steps, const std::string& what);
  void Event(Json& steps, const std::string& what, const std::string& device, int after_ms);
  uint32_t UpdatePhaseMs();

  Random r_;
  // Set while a device entry is built: whether it lies about its check
  // values, and whether it may come back claiming the carried release.
  bool check_lie_ = false;
  bool upward_return_ = false;
};

Json Generator::Fault() {
  const Request& req = r_.Pick(kRequests);
  Json fault;
  fault["request"] = Hex(req.request);
  const bool exact = r_.Chance(80);
  if (exact) {
    fault["value"] = req.value;
    if (!(req.request == 0xE2 && req.value == 2)) fault["index"] = req.index;
  }
  if (r_.Chance(50)) fault["from_call"] = r_.Chance(50) ? r_.Between(1, 4) : r_.Between(1, 40);
  if (r_.Chance(60)) fault["calls"] = r_.Chance(50) ? r_.Between(1, 3) : r_.Between(0, 12);
  const uint32_t kind = r_.Below(10);
  const bool query = req.request == 0xDF;
  // A replaced reply of the query request names one value: with any value
  // it could make every query (the identity among them) say anything.
  if (kind < 4 || (kind >= 7 && query && !exact)) {
    fault["fail"] = true;
  } else if (kind < 7) {
    fault["reply_len"] = r_.Chance(70) ? r_.Below(req.reply_size + 1) : r_.Below(70);
  } else if (query && req.value == 1) {
    // An identity reply that claims another (lower) version.
    std::vector<uint8_t> reply = IdentityReply(r_.Pick(kLowerVersions),
                                               static_cast<uint8_t>(r_.Chance(80) ? 6 : r_.Below(8)));
    if (r_.Chance(20)) reply.resize(r_.Below(8));
    fault["reply"] = HexBytes(reply);
  } else {
    std::vector<uint8_t> reply(r_.Chance(70) ? req.reply_size : r_.Below(70));
    for (uint8_t& b : reply) b = static_cast<uint8_t>(r_.Chance(30) ? 0 : r_.Below(256));
    if (req.request == 0xE1 && req.value == 0xFF && !reply.empty() && r_.Chance(50)) {
      reply[0] = r_.Chance(50) ? 2 : 0x80;  // ready or finished when it is not
    }
    if (query && req.value == 0x10 && req.index == 4) check_lie_ = true;
    fault["reply"] = HexBytes(reply);
  }
  return fault;
}

Json Generator::ReturnsAs() {
  Json as = Json::object();
  switch (r_.Below(9)) {
    case 0:
    case 1: {
      const FirmwareVersion& v = r_.Pick(kVersions);
      if (AtLeastTarget(v)) upward_return_ = true;
      as["firmware"] = Text(v);
      break;
    }
    case 2:
      as["program_state"] = "loader";
      break;
    case 3:
      as["port"] = "1-9";
      break;
    case 4:
      as["idProduct"] = r_.Chance(50) ? 4 : 5;
      break;
    case 5:
      as["board_revision"] = r_.Chance(50) ? 4 : 7;
      break;
    case 6: {
      Json faults = Json::array();
      for (uint32_t i = 0, n = r_.Between(1, 2); i < n; ++i) faults.push_back(Fault());
      as["faults"] = faults;
      break;
    }
    case 7: {
      // Found under another driver after the return.
      const char* const classes[] = {"legacy", "winusb", "alt-legacy"};
      as["class"] = r_.Pick(classes);
      break;
    }
    default:
      as["date"] = "05.09.2024 neu";
      break;
  }
  return as;
}

void Generator::DropCheckLies(Json& faults) {
  for (Json& f : faults) {
    if (f.contains("reply") && f["request"] == "0xdf") {
      f.erase("reply");
      f["fail"] = true;
    }
  }
}

Json Generator::Device(bool main) {
  check_lie_ = false;
  upward_return_ = false;
  Json d = Json::object();
  const uint32_t kind = r_.Below(10);
  if (kind < 3) d["class"] = "legacy";
  else if (kind < 5) d["class"] = "alt-legacy";
  else if (kind < 9 || r_.Chance(50)) d["class"] = "winusb";
  // A second device sometimes takes the first one's port: it replaces it.
  if (!main && r_.Chance(30)) d["port"] = "1-1";
  const FirmwareVersion& v = r_.Pick(kVersions);
  d["firmware"] = Text(v);
  if (r_.Chance(15)) {
    const uint32_t board_revisions[] = {0, 2, 3, 4, 5, 7, 255};
    d["board_revision"] = r_.Pick(board_revisions);
  }
  if (r_.Chance(5)) d["board_revision_value"] = r_.Below(10);
  if (r_.Chance(10)) {
    const uint32_t products[] = {4, 5, 6, 7, 0x83, 0x87};
    d["idProduct"] = r_.Pick(products);
  }
  if (r_.Chance(8)) d["program_state"] = "loader";
  if (r_.Chance(8)) {
    const char* const dates[] = {"01.02.2024\nzweite Zeile", "", "31.12.2099 mit einem sehr langen Zusatztext",
                                 "\t12.03.2023\r"};
    d["date"] = r_.Pick(dates);
  }
  if (r_.Chance(5)) d["max_packet_size"] = 64;
  if (r_.Chance(5)) d["transfer_mode_value"] = 0;
  if (r_.Chance(4)) d["driver_version"] = "2.9.1";
  if (r_.Chance(40)) {
    const uint32_t leave[] = {0, 1, 10, 100, 1000, 5000, 14990, 15000, 16000};
    d["leave_ms"] = r_.Pick(leave);
  }
  if (r_.Chance(40)) {
    const uint32_t back[] = {0, 1, 10, 100, 3000, 14900, 15000, 15100, 20000};
    d["return_ms"] = r_.Pick(back);
  }
  if (r_.Chance(5)) d["never_leaves"] = true;
  if (r_.Chance(5)) d["never_returns"] = true;
  if (r_.Chance(25)) d["returns_as"] = ReturnsAs();
  if (r_.Chance(6)) {
    check_lie_ = true;
    const uint32_t same = r_.Below(3) == 0 ? 0xFFFFFFFFu : r_.Between(1, 1000);
    if (r_.Chance(60)) d["check_values"] = Json::array({same, same});
    else d["check_values"] = Json::array({r_.Below(5), r_.Below(5)});
  }
  if (r_.Chance(12)) {
    const uint32_t accept[] = {0, 1, 64, 511, 512, 4096, 8191, 8192, 65536};
    d["bulk_accept"] = r_.Pick(accept);
  }
  if (r_.Chance(10)) {
    const uint32_t stall[] = {0, 1, 8192, 32768, 64911, 64912, 64913};
    d["bulk_stall_after"] = r_.Chance(50) ? r_.Pick(stall) : r_.Below(64913);
  }
  const uint32_t fault_count = r_.Chance(45) ? 0 : r_.Between(1, 3);
  if (fault_count > 0) {
    Json faults = Json::array();
    for (uint32_t i = 0; i < fault_count; ++i) faults.push_back(Fault());
    d["faults"] = faults;
  }
  // A device whose check passes a body it did not store and that then comes
  // back claiming the carried release is indistinguishable from a good
  // update: drop its check lie.
  if (check_lie_ && upward_return_) {
    d.erase("check_values");
    if (d.contains("faults")) DropCheckLies(d["faults"]);
    if (d.contains("returns_as") && d["returns_as"].contains("faults")) {
      DropCheckLies(d["returns_as"]["faults"]);
    }
  }
  return d;
}

void Generator::Step(Json& steps, const std::string& what) { steps.push_back({{"do", what}}); }

void Generator::Event(Json& steps, const std::string& what, const std::string& device,
                      int after_ms) {
  Json step = {{"do", what}, {"device", device}};
  if (after_ms >= 0) step["after_ms"] = after_ms;
  steps.push_back(step);
}

// An offset that lands in some phase of a check or an update: the check's
// message processing, the data phase, the waits for removal and return, their
// ends at 15 s.
uint32_t Generator::UpdatePhaseMs() {
  switch (r_.Below(6)) {
    case 0: return r_.Below(60);
    case 1: return r_.Between(60, 400);
    case 2: return r_.Between(400, 2500);
    case 3: return r_.Between(2500, 8000);
    case 4: return r_.Between(14500, 16500);
    default: return r_.Between(16500, 34000);
  }
}

void Generator::Steps(Json& steps, const std::vector<std::string>& names) {
  const std::string& a = names[0];
  const bool many = names.size() > 1;
  const std::string& other = many ? names[1 + r_.Below(static_cast<uint32_t>(names.size() - 1))] : a;

  // Before the window: some devices are plugged; with a registration
  // failure, some click before the window exists.
  Event(steps, "plug", a, r_.Chance(10) ? static_cast<int>(UpdatePhaseMs()) : -1);
  if (many && r_.Chance(40)) Event(steps, "plug", other, r_.Chance(50) ? static_cast<int>(r_.Below(300)) : -1);
  if (r_.Chance(5)) Step(steps, r_.Chance(50) ? "click_update" : "invoke_update");
  Step(steps, "start");

  const uint32_t actions = r_.Between(1, 5);
  for (uint32_t i = 0; i < actions; ++i) {
    switch (r_.Below(12)) {
      case 0:
      case 1:
      case 2: {
        // The update with something happening during it.
        const std::string& who = many && r_.Chance(40) ? other : a;
        switch (r_.Below(5)) {
          case 0:  // replugged at some moment of the update
            Event(steps, "unplug", who, static_cast<int>(UpdatePhaseMs()));
            Event(steps, "plug", who, static_cast<int>(UpdatePhaseMs()));
            break;
          case 1:
            Event(steps, "unplug", who, static_cast<int>(UpdatePhaseMs()));
            break;
          case 2:
            Event(steps, "plug", who, static_cast<int>(UpdatePhaseMs()));
            break;
          default:
            break;
        }
        Step(steps, r_.Chance(80) ? "click_update" : "invoke_update");
        break;
      }
      case 3:
        Step(steps, "invoke_update");
        break;
      case 4:
        Step(steps, "click_update");
        break;
      case 5: {
        const uint32_t ms[] = {0, 10, 100, 1000, 5000, 16000, 40000};
        steps.push_back({{"do", "idle"}, {"ms", r_.Pick(ms)}});
        break;
      }
      case 6:
        Event(steps, r_.Chance(50) ? "unplug" : "plug", r_.Chance(50) ? a : other, -1);
        break;
      case 7:
        Event(steps, r_.Chance(50) ? "unplug" : "plug", r_.Chance(50) ? a : other,
              static_cast<int>(UpdatePhaseMs()));
        break;
      case 8:
        // A device arrives while the next check runs.
        Event(steps, "plug", other, static_cast<int>(r_.Below(200)));
        Event(steps, "unplug", a, -1);
        break;
      case 9:
        Step(steps, "close");
        if (r_.Chance(70)) Step(steps, "start");
        break;
      default:
        // Unplugged and back before the window looks again.
        Event(steps, "unplug", a, -1);
        Event(steps, "plug", a, -1);
        break;
    }
  }
  if (r_.Chance(50)) steps.push_back({{"do", "idle"}, {"ms", r_.Between(0, 20000)}});
  if (r_.Chance(30)) Step(steps, "click_update");
  if (r_.Chance(80)) Step(steps, "close");
}

std::string Generator::Run() {
  Json root = Json::object();
  const uint32_t device_count = r_.Chance(55) ? 1 : (r_.Chance(85) ? 2 : 3);
  std::vector<std::string> names;
  Json devices = Json::object();
  for (uint32_t i = 0; i < device_count; ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    names.push_back(name);
    devices[name] = Device(i == 0);
  }
  root["devices"] = devices;
  if (r_.Chance(3)) root["fail_notification_registration"] = true;
  Json steps = Json::array();
  Steps(steps, names);
  root["steps"] = steps;
  return root.dump(1);
}

// 2 to 4 devices, each on a port of its own (a device taking another's port
// during the waits is told apart only by serial number, which the
// simulated devices do not have yet), plugged and unplugged at random
// moments around a command; Ctrl+C at a random moment or none.
CommandScenario Generator::Command() {
  CommandScenario made;
  const char* const commands[] = {"update --yes", "check", "watch"};
  made.arguments = std::string("--json ") + r_.Pick(commands);
  const uint32_t device_count = r_.Between(2, 4);
  std::vector<std::string> names;
  Json devices = Json::object();
  for (uint32_t i = 0; i < device_count; ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    names.push_back(name);
    Json device = Device(i == 0);
    device.erase("port");
    devices[name] = device;
  }
  const auto any = [&]() -> const std::string& {
    return names[r_.Below(static_cast<uint32_t>(names.size()))];
  };
  Json steps = Json::array();
  Event(steps, "plug", names[0], r_.Chance(10) ? static_cast<int>(r_.Below(300)) : -1);
  if (r_.Chance(25)) Event(steps, "plug", any(), -1);
  Step(steps, "start");
  const uint32_t actions = r_.Between(1, 6);
  for (uint32_t i = 0; i < actions; ++i) {
    switch (r_.Below(7)) {
      case 0:
        Event(steps, "unplug", any(), static_cast<int>(UpdatePhaseMs()));
        break;
      case 1:
        Event(steps, "plug", any(), static_cast<int>(UpdatePhaseMs()));
        break;
      case 2: {
        const std::string& who = any();
        Event(steps, "unplug", who, -1);
        Event(steps, "plug", r_.Chance(50) ? who : any(), -1);
        break;
      }
      case 3:
        Event(steps, r_.Chance(50) ? "unplug" : "plug", any(), -1);
        break;
      case 4:
        // Ctrl+C at some moment of a check or an update.
        steps.push_back({{"do", "idle"}, {"ms", UpdatePhaseMs()}});
        Step(steps, "close");
        break;
      default: {
        const uint32_t ms[] = {0, 10, 100, 1000, 5000, 16000, 40000};
        steps.push_back({{"do", "idle"}, {"ms", r_.Pick(ms)}});
        break;
      }
    }
  }
  if (r_.Chance(40)) Step(steps, "close");
  Json root = Json::object();
  root["devices"] = devices;
  root["steps"] = steps;
  made.json = root.dump(1);
  return made;
}

}  // namespace

std::string GenerateScenario(uint64_t seed) { return Generator(seed).Run(); }

CommandScenario GenerateCommandScenario(uint64_t seed) { return Generator(seed).Command(); }

}  // namespace campaign
