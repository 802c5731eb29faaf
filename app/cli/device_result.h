// One device's result in a batch, in the forms a technician's station reads
// it: the line `watch` prints per device (and `update` at its end), the row
// of the batch report (`watch --report`) and the record the history keeps,
// which `history --csv` turns back into the same row.
//
//   1  2025-01-15 11:00:03  port 1-2  serial KV0001  2.1.400 -> 2.2.512  updated
//   2  2025-01-15 11:01:10  port 1-3  serial -  2.1.400 -> ?  failed: <reason>
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/history_record.h"
#include "app/core/updater_outcome.h"

struct DeviceResult {
  int number = 0;           // running number in the batch, from 1
  std::string local_time;   // "2025-01-15 11:00:03"
  std::string port;         // the system's port name; else the interface path
  std::string serial;       // empty: the system knows none
  std::string path;         // the interface path
  std::string firmware_before;  // "2.1.400"; empty: not read
  std::string firmware_after;   // empty: not known
  std::string result;       // a token of ResultTokens()
  std::string reason;       // on failure, one line; empty otherwise
  // On failure, what the reason is in a word of its own that stays the same
  // in every language ("no-answer", "did-not-return"); empty otherwise.
  std::string reason_token;
};

// Why a device failed, as the status line says it and as a token.
struct FailureReasonText {
  std::string text;
  std::string token;
};

// "updated", "not-needed", "unsuitable", "foreign", "failed".
const std::vector<std::string>& ResultTokens();
// The word a line shows: the token with blanks ("not needed").
std::string ResultWord(const std::string& token);

// The result of a check that ended a device's turn: nothing for a check
// that found no device or several, or a suitable device (its update ends
// the turn). `reason` is used for a failure only.
std::optional<DeviceResult> ResultOfCheck(const CheckOutcome& outcome,
                                          const FailureReasonText& reason);
DeviceResult ResultOfUpdate(const UpdateOutcome& outcome, const FailureReasonText& reason);

// The line for a terminal, printable on one line whatever the device sent.
std::string ResultLine(const DeviceResult& result);

// RFC 4180: fields separated by commas, a field with a comma, a quote or a
// line break in quotes with its quotes doubled, lines ended by CRLF.
std::string CsvLine(const std::vector<std::string>& fields);
std::string ReportHeader();
std::string ReportRow(const DeviceResult& result);

// The record of the history and the "device_result" event of --json.
JsonObject ResultRecord(const DeviceResult& result, TimePoint time);
// A history record made by ResultRecord; nothing for any other record.
std::optional<DeviceResult> ResultOfRecord(const JsonObject& record);

// "2025-01-15 11:00:03": the local time, or UTC when `utc` (the simulated
// bus's clock, whose outputs must not depend on the machine's zone).
std::string ClockText(TimePoint time, bool utc);
