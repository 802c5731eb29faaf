/*
 * Records a window's session: a recorder wraps the given backend, callers reach it through
 * backend(), and the updater's steps go into the same recorder.
 */
#include "app/session_recording.h"

#include "app/updater_core.h"
#include "platform/record/session_recorder.h"

platform::record::Header SessionHeader(const std::string& program, const std::string& backend,
                                       const std::string& front, const std::string& arguments) {
  platform::record::Header header;
  header.program = program;
  header.version = KV_SESSION_PROGRAM_VERSION;
  header.platform = KV_SESSION_PLATFORM;
  header.backend = backend;
  header.front = front;
  header.arguments = arguments;
  return header;
}

WindowRecording::WindowRecording(platform::Backend& backend, const SessionRecordTarget& target)
    : recorder_(std::make_unique<platform::record::SessionRecorder>(
          backend, target.path, target.header, *target.warnings)) {
  SetUpdaterActionObserver([this](const char* step) { recorder_->RecordStep(step); });
}

// The observer captures `this`, so it is cleared before the members go; a later step would
// otherwise use a destroyed recorder.
WindowRecording::~WindowRecording() { SetUpdaterActionObserver({}); }

platform::Backend& WindowRecording::backend() { return *recorder_; }
