// Where a program's session recording goes and what its header says.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/record/session_format.h"

struct SessionRecordTarget {
  std::string path;                  // UTF-8
  platform::record::Header header;
  std::ostream* warnings = nullptr;  // the one line when it cannot be written
};

// The header of a session this build records: `program` with the build's
// version and platform; `backend` "simulated" or "devices"; `front`
// "scenario", "command" or "window"; `arguments` the command's.
platform::record::Header SessionHeader(const std::string& program, const std::string& backend,
                                       const std::string& front,
                                       const std::string& arguments = {});
// A command's arguments as a header keeps them: joined by single blanks.
std::string JoinedArguments(const std::vector<std::string>& arguments);

namespace platform {
class Backend;
}
namespace platform::record {
class SessionRecorder;
}

class CommandHost;

// A command host whose interrupt (Ctrl+C, or the end of a scenario's
// timeline) is recorded as a "close" step the first time a command sees it,
// so a replay ends its waiting at the same point.
std::unique_ptr<CommandHost> RecordInterrupts(std::unique_ptr<CommandHost> host,
                                              platform::record::SessionRecorder& recorder);

// A window's session recorded: a recorder over `backend` and the window's
// actions (start, update, close) as its steps. The program installs
// backend() in place of the one it wraps, for the window's lifetime.
class WindowRecording {
 public:
  WindowRecording(platform::Backend& backend, const SessionRecordTarget& target);
  ~WindowRecording();
  WindowRecording(const WindowRecording&) = delete;
  WindowRecording& operator=(const WindowRecording&) = delete;

  platform::Backend& backend();

 private:
  std::unique_ptr<platform::record::SessionRecorder> recorder_;
};
