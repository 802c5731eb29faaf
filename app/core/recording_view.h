// RecordingView: an UpdaterView that keeps what it was told, for front ends
// without a screen (the scenario runner) and for the tests of the core. Its
// log is rebuilt from the view calls alone, so it shows whether the core
// told its view every change of the line list.
#pragma once

#include <vector>

#include "app/core/updater_view.h"

class RecordingView : public UpdaterView {
 public:
  void LogCleared() override;
  void LogLineAdded(const UnicodeString& line) override;
  void LogLastLineReplaced(const UnicodeString& line) override;
  void SetUpdateEnabled(bool enabled) override { update_enabled = enabled; }
  void ShowHeader(const UnicodeString& text) override { header = text; }
  void ShowReleaseNote(const std::vector<UnicodeString>& lines) override {
    release_note = lines;
  }
  void ShowBoardRevisionName(const UnicodeString& name) override { board_name = name; }
  void ShowProgress(const UpdateProgress& report) override { progress.push_back(report); }
  void ShowStatus(const UpdaterStatus& shown) override { statuses.push_back(shown); }

  std::vector<UnicodeString> log;
  bool update_enabled = false;
  UnicodeString header;
  std::vector<UnicodeString> release_note;
  UnicodeString board_name;
  std::vector<UpdateProgress> progress;
  // Every status the core gave, oldest first.
  std::vector<UpdaterStatus> statuses;
};
