#include "tests/campaign/campaign_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#endif

#include "app/scenario/scenario_runner.h"
#include "platform/strings.h"
#include "tests/campaign/log_texts.h"

namespace campaign {
namespace {

using Json = nlohmann::ordered_json;

// ---- the run ------------------------------------------------------------------

#ifdef _WIN32
// Takes what is written through the C stream `stderr` (the device objects'
// diagnostic mirror) while it lives. The C runtime's `stderr` cannot be
// replaced here, so its descriptor is pointed at a temporary file instead.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::fflush(stderr);
    path_ = (std::filesystem::temp_directory_path() /
             ("kvr7-campaign-" + std::to_string(::_getpid()) + ".err"))
                .string();
    file_ = std::fopen(path_.c_str(), "w+b");
    if (file_ == nullptr) return;
    saved_ = ::_dup(2);
    if (saved_ < 0 || ::_dup2(::_fileno(file_), 2) != 0) {
      if (saved_ >= 0) ::_close(saved_);
      Close();
    }
  }
  ~StandardErrorCapture() { Take(); }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  std::string Take() {
    if (file_ == nullptr) return {};
    std::fflush(stderr);
    ::_dup2(saved_, 2);
    ::_close(saved_);
    std::string text;
    std::rewind(file_);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), file_)) > 0;)
      text.append(chunk, n);
    Close();
    return text;
  }

 private:
  void Close() {
    std::fclose(file_);
    file_ = nullptr;
    std::remove(path_.c_str());
  }

  std::string path_;
  FILE* file_ = nullptr;
  int saved_ = -1;
};
#else
// Takes what is written through the C stream `stderr` (the device objects'
// diagnostic mirror) while it lives. Sanitizer reports go to the descriptor
// directly and are not taken.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::fflush(stderr);
    saved_ = stderr;
    file_ = open_memstream(&buffer_, &size_);
    if (file_ != nullptr) stderr = file_;
  }
  ~StandardErrorCapture() { Take(); }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  std::string Take() {
    if (file_ == nullptr) return {};
    std::fflush(file_);
    stderr = saved_;
    std::fclose(file_);
    file_ = nullptr;
    std::string text(buffer_, size_);
    std::free(buffer_);
    buffer_ = nullptr;
    return text;
  }

 private:
  FILE* saved_ = nullptr;
  FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

#endif

// ---- the scenario and the report ------------------------------------------------

struct Version {
  uint32_t major = 0, minor = 0, build = 0;
  bool AtLeast(const Version& other) const {
    if (major != other.major) return major > other.major;
    if (minor != other.minor) return minor > other.minor;
    return build >= other.build;
  }
  std::string Text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  }
};
const Version kCarriedRelease{2, 2, 512};
// Bytes of the image's body the device must store: the image less its
// 64-byte header.
constexpr uint64_t kBodyBytes = 64976 - 64;

std::optional<Version> ParseVersion(const std::string& text) {
  Version v;
  if (std::sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.build) != 3) return {};
  return v;
}

struct ScenarioFacts {
  bool fail_registration = false;
  std::vector<std::string> step_words;
  // Per device: the firmware it runs when plugged.
  std::map<std::string, std::optional<Version>> firmware;
  // Per device: the firmware `returns_as` names, if any.
  std::map<std::string, std::optional<Version>> returns_as_firmware;
  // Per device: the port it is plugged into.
  std::map<std::string, std::string> port;
  // Per device: the steps (from 1) that plug it by hand after a delay, and
  // those that plug or unplug it after a delay.
  std::map<std::string, std::vector<int>> delayed_plugs;
  std::map<std::string, std::vector<int>> delayed_events;
};

ScenarioFacts Facts(const std::string& json_text) {
  ScenarioFacts facts;
  const Json root = Json::parse(json_text);
  facts.fail_registration = root.value("fail_notification_registration", false);
  if (root.contains("devices")) {
    int position = 0;
    for (const auto& [name, device] : root["devices"].items()) {
      ++position;
      facts.port[name] = device.value("port", "1-" + std::to_string(position));
      facts.firmware[name] = ParseVersion(device.value("firmware", "2.1.400"));
      std::optional<Version> firmware;
      if (device.contains("returns_as") && device["returns_as"].contains("firmware")) {
        firmware = ParseVersion(device["returns_as"]["firmware"].get<std::string>());
      }
      facts.returns_as_firmware[name] = firmware;
    }
  }
  if (root.contains("steps")) {
    int number = 0;
    for (const Json& step : root["steps"]) {
      ++number;
      const std::string word = step["do"].get<std::string>();
      facts.step_words.push_back(word);
      if ((word == "plug" || word == "unplug") && step.contains("after_ms")) {
        const std::string device = step["device"].get<std::string>();
        facts.delayed_events[device].push_back(number);
        if (word == "plug") facts.delayed_plugs[device].push_back(number);
      }
    }
  }
  return facts;
}

struct StepBlock {
  int number = 0;
  std::string word;
  std::vector<std::string> trace;
  std::vector<std::string> boxes;
  std::vector<std::string> log;
  bool button_enabled = false;
  bool device_connected = false;
  bool running = false;
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Splits the report into its steps; a line out of place is a violation.
std::vector<StepBlock> ParseReport(const std::string& out, std::vector<std::string>* violations) {
  std::vector<StepBlock> blocks;
  std::istringstream lines(out);
  std::string line;
  bool open = false;
  while (std::getline(lines, line)) {
    if (StartsWith(line, "== ")) {
      if (open) violations->push_back("report: step without a state line before \"" + line + "\"");
      StepBlock block;
      const std::size_t space = line.find(' ', 3);
      block.number = std::atoi(line.substr(3, space - 3).c_str());
      block.word = space == std::string::npos ? "" : line.substr(space + 1);
      blocks.push_back(block);
      open = true;
      continue;
    }
    if (!open) {
      violations->push_back("report: line outside a step: \"" + line + "\"");
      continue;
    }
    StepBlock& block = blocks.back();
    if (StartsWith(line, "@ ")) {
      block.trace.push_back(line);
    } else if (StartsWith(line, "[box] ")) {
      block.boxes.push_back(line);
    } else if (StartsWith(line, "| ")) {
      block.log.push_back(line.substr(2));
    } else if (StartsWith(line, "-- ")) {
      char button[16] = {}, device[16] = {}, running[16] = {};
      double seconds = 0;
      if (std::sscanf(line.c_str(), "-- button=%15s device=%15s running=%15s t=%lf", button, device,
                      running, &seconds) != 4) {
        violations->push_back("report: malformed state line \"" + line + "\"");
      }
      block.button_enabled = std::string(button) == "enabled";
      block.device_connected = std::string(device) == "connected";
      block.running = std::string(running) == "true";
      open = false;
    } else {
      violations->push_back("report: unexpected line \"" + line + "\"");
    }
  }
  if (open) violations->push_back("report: the last step has no state line");
  return blocks;
}

// ---- the device trace ---------------------------------------------------------------

struct TraceLine {
  enum Kind { kIn, kOut, kBulk, kLeave, kReturn, kUnparsed } kind = kUnparsed;
  std::string device;
  unsigned request = 0, value = 0, index = 0, length = 0;
  bool failed = false;
  unsigned long long result = 0;  // IN: bytes returned; bulk: bytes taken
};

TraceLine ParseTraceLineOrThrow(const std::string& text) {
  TraceLine t;
  std::istringstream in(text);
  std::string at, kind;
  in >> at >> t.device >> kind;
  if (kind == "leave" || kind == "return") {
    t.kind = kind == "leave" ? TraceLine::kLeave : TraceLine::kReturn;
    return t;
  }
  std::string arrow, result;
  if (kind == "in" || kind == "out") {
    std::string request, value, index;
    in >> request >> value >> index >> t.length >> arrow >> result;
    if (!in || arrow != "->") return t;
    t.request = std::stoul(request, nullptr, 16);
    t.value = std::stoul(value, nullptr, 16);
    t.index = std::stoul(index, nullptr, 16);
    t.kind = kind == "in" ? TraceLine::kIn : TraceLine::kOut;
  } else if (kind == "bulk") {
    std::string endpoint;
    in >> endpoint >> t.length >> arrow >> result;
    if (!in || arrow != "->") return t;
    t.request = std::stoul(endpoint, nullptr, 16);
    t.kind = TraceLine::kBulk;
  } else {
    return t;
  }
  t.failed = result == "fail";
  if (!t.failed && result != "ok") t.result = std::stoull(result);
  return t;
}

// A line that does not follow the trace format comes back unparsed.
TraceLine ParseTraceLine(const std::string& text) {
  try {
    return ParseTraceLineOrThrow(text);
  } catch (const std::exception&) {
    return {};
  }
}

bool Is(const TraceLine& t, TraceLine::Kind kind, unsigned request, unsigned value,
        unsigned index) {
  return t.kind == kind && t.request == request && t.value == value && t.index == index;
}

// The request that starts the new firmware: the swap procedure's start, or
// the loader's restart into the firmware.
bool IsStart(const TraceLine& t) {
  return !t.failed && (Is(t, TraceLine::kIn, 0xE1, 0x10, 3) || Is(t, TraceLine::kOut, 0xE2, 3, 3));
}

bool IsIdentityRead(const TraceLine& t) { return Is(t, TraceLine::kIn, 0xDF, 1, 0); }

// One device as the scenario format defines it, followed through the lines
// of its trace: what it took towards an update, what its last start boots
// and what it runs. A replug by hand is not traced; it boots what is pending
// without `returns_as`.
struct DeviceShadow {
  bool swap_open = false;
  bool header = false;
  uint64_t body = 0;
  bool committed = false;          // a whole image went through the swap finish
  std::optional<Version> pending;  // what the last start boots
  std::optional<Version> running;  // as configured until a return
  bool returned = false;           // `returns_as` applies at the first return
  bool returned_since_start = false;

  void Take(const TraceLine& t, const std::optional<Version>& returns_as) {
    if (t.kind == TraceLine::kReturn) {
      if (pending) running = pending;
      pending.reset();
      if (!returned && returns_as) running = returns_as;
      returned = returned_since_start = true;
      swap_open = header = committed = false;
      body = 0;
    } else if (Is(t, TraceLine::kIn, 0xE1, 0x10, 1) && !t.failed) {
      swap_open = true;
      header = committed = false;
      body = 0;
    } else if (Is(t, TraceLine::kOut, 0xE1, 0x10, 0) && !t.failed) {
      header = true;
      committed = false;
      body = 0;
    } else if (t.kind == TraceLine::kBulk && t.request == 0x02 && !t.failed) {
      if (swap_open && header) body += t.result;
    } else if (Is(t, TraceLine::kIn, 0xE1, 0x10, 2) && !t.failed && swap_open) {
      swap_open = false;
      committed = header && body >= kBodyBytes;
    } else if (IsStart(t)) {
      // A start without a whole image boots what the device runs now.
      pending.reset();
      if (committed) pending = kCarriedRelease;
      returned_since_start = false;
    }
  }
};

// ---- the checks ---------------------------------------------------------------------

class Checker {
 public:
  Checker(const std::string& json_text, const ScenarioRun& run)
      : json_text_(json_text), run_(run) {}
  std::vector<std::string> Run();

 private:
  void CheckBlock(const StepBlock& block, bool window);
  void CheckEvents();
  void CheckInvitation(std::size_t event_index);
  void CheckObjects();

  const std::string& json_text_;
  const ScenarioRun& run_;
  ScenarioFacts facts_;
  std::vector<StepBlock> blocks_;
  std::vector<std::string> v_;
};

std::vector<std::string> Checker::Run() {
  if (run_.status != 0) {
    v_.push_back("exit status " + std::to_string(run_.status) + ": " + run_.err);
    if (run_.status == kScenarioErrorStatus) return v_;
  } else if (!run_.err.empty()) {
    v_.push_back("error output: " + run_.err);
  }
  // The runner accepted the text, so it is a valid scenario.
  facts_ = Facts(json_text_);
  blocks_ = ParseReport(run_.out, &v_);
  if (blocks_.size() != facts_.step_words.size()) {
    v_.push_back("report has " + std::to_string(blocks_.size()) + " steps, the scenario " +
                 std::to_string(facts_.step_words.size()));
  }
  bool window = false;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const StepBlock& block = blocks_[i];
    if (block.number != static_cast<int>(i + 1) ||
        (i < facts_.step_words.size() && block.word != facts_.step_words[i])) {
      v_.push_back("report: step " + std::to_string(i + 1) + " is reported as " +
                   std::to_string(block.number) + " " + block.word);
    }
    if (block.word == "start") window = true;
    if (block.word == "close") window = false;
    CheckBlock(block, window);
  }
  CheckEvents();
  CheckObjects();
  return v_;
}

void Checker::CheckBlock(const StepBlock& block, bool window) {
  const std::string at = "step " + std::to_string(block.number) + " " + block.word + ": ";
  for (const std::string& line : block.trace) {
    if (ParseTraceLine(line).kind == TraceLine::kUnparsed) {
      v_.push_back(at + "malformed trace line \"" + line + "\"");
    }
  }
  const std::string registration_box = "[box] Info: RegisterDeviceNotification failed: 5";
  for (const std::string& box : block.boxes) {
    const bool expected = facts_.fail_registration && block.word == "start" && box == registration_box;
    if (!expected) v_.push_back(at + "unexpected message box \"" + box + "\"");
  }
  if (block.running) v_.push_back(at + "an update is still running after the step");
  if (!window) {
    if (!block.log.empty() || block.device_connected || block.button_enabled) {
      v_.push_back(at + "without a window the report shows a log or a device");
    }
    return;
  }
  for (std::size_t i = 0; i < block.log.size(); ++i) {
    const std::string& line = block.log[i];
    const LineKind kind = Classify(line);
    const bool explained = kind == LineKind::kStepOpen && i + 1 < block.log.size() &&
                           ClosesOpenStep(line, block.log[i + 1]);
    if (kind == LineKind::kUnknown || (kind == LineKind::kStepOpen && !explained)) {
      v_.push_back(at + "log line is none of the system's texts: \"" + line + "\"");
    }
  }
  const std::string last = block.log.empty() ? std::string() : block.log.back();
  if (last == kInvitation) {
    if (block.button_enabled) v_.push_back(at + "the button is enabled after an update");
  } else if (last == kSuitable) {
    if (!block.device_connected || !block.button_enabled) {
      v_.push_back(at + "a suitable device is reported, but the window holds " +
                   (block.device_connected ? "it" : "no device") + " with the button " +
                   (block.button_enabled ? "enabled" : "disabled"));
    }
  } else if (block.device_connected || block.button_enabled) {
    v_.push_back(at + "after \"" + last + "\" the window still holds a device or offers the update");
  }
}

void Checker::CheckEvents() {
  for (std::size_t i = 0; i < run_.events.size(); ++i) {
    const LogEvent& e = run_.events[i];
    const LineKind kind = Classify(e.line);
    const bool fits = e.completed ? kind == LineKind::kStepClosed
                                  : kind != LineKind::kUnknown && kind != LineKind::kStepClosed;
    if (!fits) {
      v_.push_back("step " + std::to_string(e.step) + ": the log " +
                   (e.completed ? "completed a line to" : "gained the line") + " \"" + e.line +
                   "\", none of the system's texts");
    }
    if (!e.completed && e.line == kInvitation) CheckInvitation(i);
  }
}

// The invitation must follow a complete update of the device that reported
// afterwards; judged from the trace of what the devices saw.
void Checker::CheckInvitation(std::size_t event_index) {
  const LogEvent& e = run_.events[event_index];
  const std::string at = "step " + std::to_string(e.step) + ": invitation, but ";
  std::vector<TraceLine> trace;
  for (const StepBlock& block : blocks_) {
    if (block.number >= e.step) break;
    for (const std::string& line : block.trace) trace.push_back(ParseTraceLine(line));
  }
  const std::size_t this_step = trace.size();
  for (const std::string& line : e.step_trace) trace.push_back(ParseTraceLine(line));

  std::size_t start = trace.size();
  for (std::size_t i = trace.size(); i-- > this_step;) {
    if (IsStart(trace[i])) {
      start = i;
      break;
    }
  }
  if (start == trace.size()) {
    v_.push_back(at + "no device was told to start its new firmware in this update");
    return;
  }
  const std::string device = trace[start].device;
  std::map<std::string, DeviceShadow> shadows;
  for (const auto& [name, firmware] : facts_.firmware) shadows[name].running = firmware;
  for (std::size_t i = 0; i < start; ++i) {
    shadows[trace[i].device].Take(trace[i], facts_.returns_as_firmware[trace[i].device]);
  }
  if (!shadows[device].committed) {
    v_.push_back(at + "device " + device +
                 " had not taken the whole header and body and the swap finish when it was "
                 "started");
  }
  std::optional<std::size_t> last_identity;
  for (std::size_t i = start; i < trace.size(); ++i) {
    shadows[trace[i].device].Take(trace[i], facts_.returns_as_firmware[trace[i].device]);
    if (IsIdentityRead(trace[i])) last_identity = i;
  }
  if (!last_identity) {
    v_.push_back(at + "no version report after the update");
    return;
  }
  // Whether a device was plugged or unplugged by a delayed step up to this
  // one: such a change is not traced.
  const auto changed_by_hand = [&](const std::map<std::string, std::vector<int>>& steps,
                                   const std::string& name) {
    const auto found = steps.find(name);
    if (found == steps.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](int step) { return step <= e.step; });
  };
  // What a device runs now; a pending boot counts when a replug by hand may
  // have booted it.
  const auto may_run_release = [&](const std::string& name) {
    const DeviceShadow& shadow = shadows[name];
    if (shadow.running && shadow.running->AtLeast(kCarriedRelease)) return true;
    return shadow.pending && changed_by_hand(facts_.delayed_plugs, name);
  };
  const std::string reporter = trace[*last_identity].device;
  if (reporter != device) {
    // Another device took the updated one's port during the waits. When it
    // runs the carried release, nothing an updater can see tells the two
    // apart: not a false success of the updater's making.
    if (may_run_release(reporter)) return;
    v_.push_back(at + "the version report after the update came from device " + reporter +
                 ", not from the updated device " + device);
    return;
  }
  const DeviceShadow& shadow = shadows[device];
  if (shadow.returned_since_start) {
    if (!shadow.running || !shadow.running->AtLeast(kCarriedRelease)) {
      v_.push_back(at + "device " + device + " came back running " +
                   (shadow.running ? shadow.running->Text() : std::string("?")) + ", below " +
                   kCarriedRelease.Text());
    }
    return;
  }
  // Not traced coming back: replugged by hand (booting its pending image),
  // or the reconnection waits saw another device on its port come and go.
  bool port_shared = false;
  for (const auto& [name, port] : facts_.port) {
    if (name != device && port == facts_.port[device] &&
        changed_by_hand(facts_.delayed_events, name)) {
      port_shared = true;
    }
  }
  if (!changed_by_hand(facts_.delayed_plugs, device) && !port_shared) {
    v_.push_back(at + "device " + device + " never left and came back after its start");
    return;
  }
  if (!may_run_release(device)) {
    v_.push_back(at + "device " + device + " runs " +
                 (shadow.running ? shadow.running->Text() : std::string("?")) + ", below " +
                 kCarriedRelease.Text());
  }
}

// Every device object announces its making and its end on standard error.
void Checker::CheckObjects() {
  std::istringstream lines(run_.diagnostics);
  std::string line;
  long made = 0, ended = 0;
  const auto ends_with = [&line](const std::string& suffix) {
    return line.size() >= suffix.size() &&
           line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  while (std::getline(lines, line)) {
    if (ends_with(": New created.")) ++made;
    if (ends_with(": Destroyed active.") || ends_with(": Destroyed inactive.")) ++ended;
  }
  if (made != ended) {
    v_.push_back(std::to_string(made) + " device objects made, " + std::to_string(ended) +
                 " destroyed");
  }
}

}  // namespace

ScenarioRun RunScenario(const std::string& json_text,
                        const ScenarioRunner::BackendFactory& backend) {
  ScenarioRun run;
  sim::Scenario scenario;
  std::ostringstream out, err;
  if (!LoadScenarioText(json_text, &scenario, err)) {
    run.status = kScenarioErrorStatus;
    run.err = err.str();
    return run;
  }
  StandardErrorCapture capture;
  {
    ScenarioRunner runner(scenario, /*trace=*/true, out);
    if (backend) runner.SetBackendFactory(backend);
    runner.SetLogObserver([&run](int step, const UnicodeString& line, bool completed,
                                 const std::vector<std::string>& step_trace) {
      LogEvent event;
      event.step = step;
      event.line = platform::Narrow(line);
      event.completed = completed;
      if (!completed && event.line == kInvitation) event.step_trace = step_trace;
      run.events.push_back(std::move(event));
    });
    run.status = runner.Run();
  }
  run.diagnostics = capture.Take();
  run.out = out.str();
  run.err = err.str();
  return run;
}

std::vector<std::string> CheckRun(const std::string& json_text, const ScenarioRun& run) {
  return Checker(json_text, run).Run();
}

}  // namespace campaign
