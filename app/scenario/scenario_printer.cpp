/*
 * Formats one step's report as plain text lines and flushes it; the two static helpers build the
 * elapsed time and the message box lines that other code collects.
 */
#include "app/scenario/scenario_printer.h"

#include <cstdio>

#include "platform/strings.h"

namespace {

const char* Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void ScenarioPrinter::Print(const StepReport& report) {
  out_ << "== " << report.number << ' ' << report.do_word << '\n';
  if (trace_) {
    for (const std::string& line : report.trace) out_ << line << '\n';
  }
  for (const std::string& box : report.boxes) out_ << box << '\n';
  for (const UnicodeString& line : report.log) out_ << "| " << platform::Narrow(line) << '\n';
  out_ << "-- button=" << (report.button_enabled ? "enabled" : "disabled")
       << " device=" << (report.device_connected ? "connected" : "none")
       << " running=" << Flag(report.update_running)
       << " t=" << Seconds(report.virtual_ms) << '\n';
  // Each report is flushed, so what has been printed stands even if a later step ends the process.
  out_.flush();
}

std::string ScenarioPrinter::Seconds(uint64_t milliseconds) {
  // Adding 5 before the division rounds half up: 17425 ms becomes 1743 and prints 17.43, while
  // 17424 ms prints 17.42.
  const uint64_t centiseconds = (milliseconds + 5) / 10;
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%02llu",
                static_cast<unsigned long long>(centiseconds / 100),
                static_cast<unsigned long long>(centiseconds % 100));
  return text;
}

std::string ScenarioPrinter::BoxLine(const std::string& caption, const std::string& text) {
  return "[box] " + caption + ": " + text;
}
