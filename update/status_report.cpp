/*
 * Keeps one pair of callbacks and one tag for the whole process, and passes each reported text,
 * widened, to the callback for its kind.
 */
#include "update/status_report.h"

#include "platform/strings.h"

namespace {

StatusCallback line_callback;
StatusCallback append_callback;
int32_t callback_tag = 0;

void Report(const StatusCallback& callback, const char* text) {
  // Tested first because calling an unset BoundMethod breaks its precondition.
  if (!callback.IsSet()) return;
  callback(callback_tag, platform::WidenZ(text != nullptr ? text : ""));
}

}  // namespace

void SetStatusCallbacks(StatusCallback line, StatusCallback append, int32_t tag) {
  line_callback = std::move(line);
  append_callback = std::move(append);
  callback_tag = tag;
}

void ReportLine(const char* text) { Report(line_callback, text); }

void ReportAppend(const char* text) { Report(append_callback, text); }
