#include "app/core/recording_view.h"

void RecordingView::LogCleared() { log.clear(); }

void RecordingView::LogLineAdded(const UnicodeString& line) { log.push_back(line); }

// A replacement with no line to replace is a fault of the core; the record
// then shows an extra line, which the tests compare against the core's list.
void RecordingView::LogLastLineReplaced(const UnicodeString& line) {
  if (log.empty()) {
    log.push_back(line);
    return;
  }
  log.back() = line;
}
