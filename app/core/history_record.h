// The records of what was done: one JSON object per device check and per
// update, as the history file keeps them (one per line) and as the command
// line's --json output shows them ("event": "check" / "update"):
//
//   {"time": "2025-01-15T10:00:03.412Z", "event": "update", "result": "updated",
//    "code": 0, "device_path": "...", "driver": "winusb", "product_id": 3,
//    "board_revision": 6, "firmware_before": "2.1.400",
//    "firmware_before_date": "12.03.2023", "firmware_after": "2.2.512",
//    "firmware_after_date": "05.09.2024", "log": ["Es wurde ein Gerät gefunden.", ...]}
//
// A check's record has "device_count" and no "firmware_after"; unknown
// values are null. Device texts become valid UTF-8 (invalid bytes U+FFFD).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/updater_outcome.h"

using TimePoint = std::chrono::system_clock::time_point;
using JsonObject = nlohmann::ordered_json;

// "2025-01-15T10:00:03.412Z": UTC, milliseconds.
std::string FormatTimestamp(TimePoint time);

// A record's first two members.
JsonObject EventObject(TimePoint time, const char* event);

JsonObject CheckRecord(const CheckOutcome& outcome, TimePoint time);
JsonObject UpdateRecord(const UpdateOutcome& outcome, TimePoint time);

// "updated" or "failed".
const char* UpdateResultName(const UpdateOutcome& outcome);

// One line of JSON text, control characters escaped, invalid UTF-8 replaced.
std::string JsonLine(const JsonObject& object);

// A device's text made fit for one line of UTF-8: invalid bytes become
// U+FFFD, control characters spaces.
std::string PrintableDeviceText(const AnsiString& text);
