#include "app/cli/command_runner.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/carried_release.h"
#include "app/cli/command_host.h"
#include "app/cli/command_output.h"
#include "app/cli/command_view.h"
#include "app/cli/device_list.h"
#include "app/cli/device_result.h"
#include "app/core/history_file.h"
#include "app/core/history_recorder.h"
#include "app/core/language.h"
#include "app/cli/result_report.h"
#include "app/core/updater_core.h"
#include "app/cli/watch_command.h"
#include "platform/message_queue.h"
#include "platform/strings.h"

namespace {

// Bound on top-level dispatch rounds in one turn: every round handles at
// least one message, and messages only come from device changes.
constexpr int kMaxDispatchRounds = 1000;

// Everything a device command holds while it runs, made in this order and
// dropped in the reverse: the host (backend installed), the output on the
// host's time, the history and the session that observes the core.
class DeviceCommand {
 public:
  DeviceCommand(const CommandRequest& request, const CommandEnvironment& environment)
      : host_(environment.make_host()),
        output_(*environment.out, *environment.err, request.json,
                environment.err_is_terminal, [this] { return host_->Now(); }) {
    if (environment.history_file) {
      history_.emplace(HistoryFile(*environment.history_file), *environment.err,
                       [this] { return host_->Now(); });
    }
    session_.emplace(output_, history_ ? &*history_ : nullptr);
    output_.SetQuiet(request.quiet, request.log);
    results_.emplace(output_, history(), host_->TimesInUtc(), ResultReasonOf(*session_));
  }

  CommandHost& host() { return *host_; }
  CommandOutput& output() { return output_; }
  CommandSession& session() { return *session_; }
  HistoryRecorder* history() { return history_ ? &*history_ : nullptr; }

  int Finish(int status, const std::string& outcome) {
    if (result_line_) TellLastResult(*session_, *results_);
    session_->Result(status, outcome);
    return status;
  }

  // The device results of this command, told as each is known (watch) or
  // once at its end (update).
  ResultReport& results() { return *results_; }
  void EndWithResultLine() { result_line_ = true; }

 private:
  std::unique_ptr<CommandHost> host_;
  CommandOutput output_;
  std::optional<HistoryRecorder> history_;
  std::optional<CommandSession> session_;
  std::optional<ResultReport> results_;
  bool result_line_ = false;
};

// ---- list ----------------------------------------------------------------------

const char* DriverName(int driver_kind) { return driver_kind == 1 ? "winusb" : "legacy"; }

// The verdict as a word of the run's language (--json keeps the token).
std::string VerdictText(CheckResult verdict) {
  switch (verdict) {
    case CheckResult::kSearchFailed: return Tr("Suche fehlgeschlagen");
    case CheckResult::kNoDevice: return Tr("kein Gerät");
    case CheckResult::kSeveralDevices: return Tr("mehrere Geräte");
    case CheckResult::kTypeUnknown: return Tr("Typ unbekannt");
    case CheckResult::kForeignProduct: return Tr("fremdes Gerät");
    case CheckResult::kOpenFailed: return Tr("Öffnen fehlgeschlagen");
    case CheckResult::kNotRequired: return Tr("nicht erforderlich");
    case CheckResult::kSuitable: return Tr("geeignet");
    case CheckResult::kUnsuitable: return Tr("ungeeignet");
  }
  return CheckResultName(verdict);
}

// A path as the system gives it, on one line: control characters (a port
// text may hold a line end or an escape sequence) as \xNN.
std::string EscapedPath(const UnicodeString& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : platform::Narrow(path)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}


// What `--port` and `--serial` take, where the system knows it.
std::string SystemFacts(const ListedDevice& device) {
  std::string facts;
  if (!device.port.empty()) facts += TrF("  Port %s", {PrintableDeviceText(device.port)});
  if (!device.serial.empty()) {
    facts += TrF("  Seriennummer %s", {PrintableDeviceText(device.serial)});
  }
  return facts;
}

std::string DeviceLine(const ListedDevice& device) {
  std::string line = EscapedPath(device.path) + "  " + DriverName(device.driver_kind) +
                     SystemFacts(device);
  if (device.product_id >= 0) line += TrF("  Produkt %s", {std::to_string(device.product_id)});
  if (device.firmware.known) {
    line += TrF("  Firmware %s vom %s",
                {device.firmware.Text(), PrintableDeviceText(device.firmware.date)});
  }
  if (device.board_revision >= 0) {
    line += TrF("  Platine %s", {platform::Narrow(UpdaterCore::BoardRevisionName(
                                   static_cast<uint8_t>(device.board_revision)))});
  }
  return line + "  " + VerdictText(device.verdict);
}

int RunList(const CommandRequest& request, const CommandEnvironment& environment) {
  DeviceCommand command(request, environment);
  CommandOutput& output = command.output();
  std::vector<ListedDevice> devices;
  const int searched = ListDevices(&devices, request.selection.Filter());
  if (searched != 0) {
    output.Note(TrF("kvr7-update: die Suche nach Geräten ist fehlgeschlagen (%s)",
                    {std::to_string(searched)}));
    return command.Finish(exit_status::kFailed, CheckResultName(CheckResult::kSearchFailed));
  }
  for (const ListedDevice& device : devices) {
    output.Event(DeviceEvent(output, device));
    output.Text(DeviceLine(device));
  }
  if (devices.empty()) {
    output.Text(Tr("Kein Gerät gefunden."));
    return command.Finish(exit_status::kNoDevice, CheckResultName(CheckResult::kNoDevice));
  }
  return command.Finish(exit_status::kSuccess, "listed");
}

// ---- check and update ----------------------------------------------------------------

int FinishCheck(DeviceCommand& command) {
  const std::optional<CheckOutcome>& check = command.session().last_check();
  if (!check) return command.Finish(exit_status::kFailed, "no-check");
  return command.Finish(StatusOfCheck(check->result), CheckResultName(check->result));
}

int RunCheck(const CommandRequest& request, const CommandEnvironment& environment) {
  DeviceCommand command(request, environment);
  // Construction runs the check; destruction releases the device.
  { UpdaterCore core(command.session().view(), request.selection.Filter()); }
  return FinishCheck(command);
}

// One letter, y or j in either case, with blanks around it at most.
bool IsYes(const std::string& answer) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(answer.begin(), answer.end(), blank);
  const auto last = std::find_if_not(answer.rbegin(), answer.rend(), blank).base();
  if (last - first != 1) return false;
  const char c = *first;
  return c == 'y' || c == 'Y' || c == 'j' || c == 'J';
}

// The same device as the one a check found before: the same path and the
// same identity (product, firmware, board).
bool SameDevice(const CheckedDevice& a, const CheckedDevice& b) {
  return a.path == b.path && a.driver_kind == b.driver_kind && a.product_id == b.product_id &&
         a.firmware.known == b.firmware.known && a.firmware.Text() == b.firmware.Text() &&
         a.firmware.date == b.firmware.date && a.board_revision == b.board_revision;
}

// Asks on the terminal; end of input or an interrupt is a no.
bool Confirm(const CommandEnvironment& environment) {
  *environment.err << TrF("Firmware %s jetzt auf dieses Gerät schreiben? [j/N] ",
                         {carried::kVersionText})
                   << std::flush;
  std::string answer;
  if (!std::getline(*environment.in, answer)) {
    *environment.err << '\n' << std::flush;
    return false;
  }
  return IsYes(answer);
}

int RunUpdate(const CommandRequest& request, const CommandEnvironment& environment) {
  DeviceCommand command(request, environment);
  command.EndWithResultLine();
  CommandSession& session = command.session();
  UpdaterCore core(session.view(), request.selection.Filter());
  if (!session.last_check() || session.last_check()->result != CheckResult::kSuitable) {
    return FinishCheck(command);
  }
  // The answer is for this device and no other.
  const CheckedDevice confirmed = session.last_check()->device;
  if (!request.yes && !Confirm(environment)) {
    command.output().Note(Tr("kvr7-update: die Firmware wurde nicht geschrieben."));
    return command.Finish(exit_status::kNotUpdated,
                          command.host().Interrupted() ? "interrupted" : "declined");
  }
  // What happened while the question was open: the device may be gone.
  command.host().WaitForNotifications(0);
  DispatchTopLevel();
  if (command.host().Interrupted()) {
    command.output().Note(
        Tr("kvr7-update: unterbrochen; die Firmware wurde nicht geschrieben."));
    return command.Finish(exit_status::kNotUpdated, "interrupted");
  }
  const CheckOutcome& now = *session.last_check();
  if (CheckFoundOneDevice(now.result) && !SameDevice(now.device, confirmed)) {
    command.output().Note(
        TrF("kvr7-update: ein anderes Gerät (%s) ist angeschlossen als das, für das die "
            "Antwort galt (%s); die Firmware wurde nicht geschrieben.",
            {EscapedPath(now.device.path), EscapedPath(confirmed.path)}));
    return command.Finish(exit_status::kNotUpdated, "device-changed");
  }
  if (!session.view().update_enabled()) return FinishCheck(command);
  core.Button_UpdateFWClick();
  const std::optional<UpdateOutcome>& update = session.last_update();
  if (!update) return command.Finish(exit_status::kFailed, "failed");
  return command.Finish(update->updated ? exit_status::kSuccess : exit_status::kFailed,
                        UpdateResultName(*update));
}

// ---- watch ---------------------------------------------------------------------------

int RunWatch(const CommandRequest& request, const CommandEnvironment& environment) {
  DeviceCommand command(request, environment);
  std::string error;
  if (!request.report.empty() && !command.results().OpenCsv(request.report, &error)) {
    command.output().Note("kvr7-update: " + error);
    return command.Finish(exit_status::kFailed, "report-failed");
  }
  WatchCommand watch(command.host(), command.session(), request.selection.Filter());
  watch.SetResults(&command.results());
  const int status = watch.Run();
  return command.Finish(status, watch.Outcome());
}

// ---- history -------------------------------------------------------------------------

// A value of a record read back from the file, as text for one line.
std::string Field(const JsonObject& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end()) return std::string();
  if (found->is_string()) return PrintableDeviceText(found->get<std::string>());
  if (found->is_number_integer()) return std::to_string(found->get<long long>());
  return std::string();
}

// Keeps the log's tabs; any other control character from the file is shown
// as a space.
std::string LogText(const JsonObject& line) {
  if (!line.is_string()) return std::string();
  const std::string text = line.get<std::string>();
  std::string shown;
  size_t start = 0;
  while (true) {
    const size_t tab = text.find('\t', start);
    shown += PrintableDeviceText(text.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) break;
    shown += '\t';
    start = tab + 1;
  }
  return shown;
}

void PrintRecord(const JsonObject& record, CommandOutput& output) {
  std::string line = Field(record, "time") + "  " + Field(record, "event") + "  " +
                     Field(record, "result");
  const std::string path = Field(record, "device_path");
  if (!path.empty()) line += "  " + path;
  const std::string product = Field(record, "product_id");
  if (!product.empty()) line += TrF("  Produkt %s", {product});
  const std::string board = Field(record, "board_revision");
  if (!board.empty()) line += TrF("  Platine %s", {board});
  const std::string before = Field(record, "firmware_before");
  const std::string after = Field(record, "firmware_after");
  if (!before.empty() || !after.empty()) {
    line += TrF("  Firmware %s", {before.empty() ? std::string("?") : before});
    if (!after.empty()) line += " -> " + after;
  }
  output.Text(line);
  const auto log = record.find("log");
  if (log == record.end() || !log->is_array()) return;
  for (const JsonObject& entry : *log) output.Text("    " + LogText(entry));
}

// The updater's records nest two levels (an object holding the log's list);
// a line nested deeper than this is none of them. It is refused before it
// is parsed: showing it would recurse once per level and could overflow
// the stack.
constexpr int kMaxRecordNesting = 16;

bool NestedDeeperThan(const std::string& line, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The record was written at or after `since` (a date or time as --since
// takes it, UTC): record times are of one fixed form, so the two compare as
// text once the zone letter is left off.
bool WrittenSince(const JsonObject& record, std::string since) {
  if (since.empty()) return true;
  if (since.back() == 'Z') since.pop_back();
  const auto time = record.find("time");
  return time != record.end() && time->is_string() && time->get<std::string>() >= since;
}

// history --csv: a device's result as the row watch --report wrote; other
// records have none.
void PrintResultRow(const JsonObject& record, std::ostream& out) {
  const std::optional<DeviceResult> result = ResultOfRecord(record);
  if (result) out << ReportRow(*result);
}

// A line of the history that is one of the updater's records, parsed;
// nothing for anything else (too long, nested too deep, not an object).
std::optional<JsonObject> RecordOf(const std::string* line) {
  if (line == nullptr || NestedDeeperThan(*line, kMaxRecordNesting)) return std::nullopt;
  // Ordered: --json shows each record as it was written.
  JsonObject record = JsonObject::parse(*line, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  return record;
}

// The file is read as a stream, the rotated part first: memory stays
// bounded whatever its size. With --limit a first pass counts the records.
int RunHistory(const CommandRequest& request, const CommandEnvironment& environment) {
  CommandOutput output(*environment.out, *environment.err, request.json, false,
                       [] { return std::chrono::system_clock::now(); });
  const auto finish = [&output](int status, const char* outcome) {
    JsonObject event = output.NewEvent("result");
    event["status"] = status;
    event["outcome"] = outcome;
    output.Event(event);
    return status;
  };
  if (!environment.history_file) return finish(exit_status::kSuccess, "shown");
  if (environment.history_file->empty()) {
    output.Note(TrF("kvr7-update: keine Historie: %s", {HistoryFile::NoPlaceReason()}));
    return finish(exit_status::kFailed, "no-history");
  }
  const HistoryFile file(*environment.history_file);
  std::string error;
  uint64_t total = 0;
  if (request.limit > 0 &&
      !file.ForEachLine([&total](const std::string* line) { total += RecordOf(line) ? 1 : 0; },
                        &error)) {
    output.Note("kvr7-update: " + error);
    return finish(exit_status::kFailed, "unreadable");
  }
  const uint64_t wanted = static_cast<uint64_t>(request.limit);
  const uint64_t first = request.limit > 0 && total > wanted ? total - wanted : 0;
  uint64_t index = 0;
  size_t skipped = 0;
  if (request.csv) *environment.out << ReportHeader();
  const bool read = file.ForEachLine(
      [&](const std::string* line) {
        const std::optional<JsonObject> record = RecordOf(line);
        if (!record) {
          ++skipped;
          return;
        }
        if (index++ < first) return;
        if (!WrittenSince(*record, request.since)) return;
        if (request.csv) {
          PrintResultRow(*record, *environment.out);
        } else if (request.json) {
          *environment.out << JsonLine(*record) << '\n';
        } else {
          PrintRecord(*record, output);
        }
      },
      &error);
  environment.out->flush();
  if (!read) {
    output.Note("kvr7-update: " + error);
    return finish(exit_status::kFailed, "unreadable");
  }
  if (skipped > 0) {
    output.Note(TrF("kvr7-update: %s Zeile(n) von %s sind keine Einträge und wurden "
                    "übersprungen",
                    {std::to_string(skipped), file.path().string()}));
  }
  return finish(exit_status::kSuccess, "shown");
}

}  // namespace

int StatusOfCheck(CheckResult result) {
  switch (result) {
    case CheckResult::kNotRequired:
    case CheckResult::kSuitable:
      return exit_status::kSuccess;
    case CheckResult::kNoDevice:
    case CheckResult::kSeveralDevices:
      return exit_status::kNoDevice;
    case CheckResult::kForeignProduct:
    case CheckResult::kUnsuitable:
      return exit_status::kUnsuitable;
    case CheckResult::kSearchFailed:
    case CheckResult::kTypeUnknown:
    case CheckResult::kOpenFailed:
      return exit_status::kFailed;
  }
  return exit_status::kFailed;
}

void DispatchTopLevel() {
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  for (int round = 0; round < kMaxDispatchRounds && queue.HasPending(); ++round) {
    queue.DispatchPending();
  }
}

int RunCommand(const CommandRequest& request, const CommandEnvironment& environment) {
  switch (request.command) {
    case CommandRequest::Command::kList:
      return RunList(request, environment);
    case CommandRequest::Command::kCheck:
      return RunCheck(request, environment);
    case CommandRequest::Command::kUpdate:
      return RunUpdate(request, environment);
    case CommandRequest::Command::kWatch:
      return RunWatch(request, environment);
    case CommandRequest::Command::kHistory:
      return RunHistory(request, environment);
  }
  return exit_status::kUsage;
}
