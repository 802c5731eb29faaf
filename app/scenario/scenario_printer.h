// Writes what the scenario runner reports after each step, in the order the
// scenario format fixes: the step line, the device trace (when asked for),
// the message boxes shown during the step, the whole log, the state line.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/types.h"

struct StepReport {
  int number = 0;
  std::string do_word;
  std::vector<std::string> trace;  // printed only when tracing
  std::vector<std::string> boxes;  // "[box] caption: text" lines
  std::vector<UnicodeString> log;  // empty while no window exists
  bool button_enabled = false;
  bool device_connected = false;
  bool update_running = false;
  uint64_t virtual_ms = 0;  // since the scenario began
};

class ScenarioPrinter {
 public:
  ScenarioPrinter(std::ostream& out, bool trace) : out_(out), trace_(trace) {}
  void Print(const StepReport& report);

  // "17.43": virtual seconds with two decimals, rounded half up.
  static std::string Seconds(uint64_t milliseconds);
  // "[box] caption: text".
  static std::string BoxLine(const std::string& caption, const std::string& text);

 private:
  std::ostream& out_;
  bool trace_;
};
