// TForm1: the updater's main window (module UpdaterForm) with plain Win32
// controls. A header naming the firmware this updater carries, a fixed
// release note, the progress log and the update button, placed and
// anchored as the form description lays them out, in Tahoma. The window's
// logic, its device slot and the log's line list live in its UpdaterCore;
// the form builds the controls, shows what the core reports through the
// UpdaterView calls, and forwards the clicks and the close request to it.
//
// Below the form the window grows by a status strip that is not part of the
// form description: the status text (two lines when it wraps), a progress
// bar while the firmware body goes out, and the diagnostic text in a tool
// tip. The form's controls keep their design places and anchors relative to
// the area above it. The window refuses to close while an update runs (and
// Windows' shutdown and log-off too, with a reason it shows; the system is
// kept awake meanwhile), and cannot be made smaller than its content needs.
//
// Sizes are given in pixels at 96 dots per inch (the form's design
// resolution). The window is scaled to the resolution of the monitor it is
// on (per-monitor DPI awareness, version 2, in the programs' manifest):
// places, fonts and margins at creation, and again when Windows reports a
// new resolution (WM_DPICHANGED).
// Everything runs on the UI thread; every entry from a window procedure
// into the core goes through WinEventLoop::Guard.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/updater_core.h"
#include "app/core/updater_view.h"
#include "app/win32/close_refused_notice.h"
#include "app/win32/update_session_guard.h"
#include "platform/types.h"

// The system's handle types, declared as <windows.h> declares them, so that
// this header does not bring in <windows.h>: its macros would rewrite the
// platform headers' constants of the same names in whatever includes it
// after this one.
struct HWND__;
struct HFONT__;
struct HDC__;
struct tagRECT;

class TForm1 : private UpdaterView {
 public:
  // Creates the window (not shown) and its controls, then the core, whose
  // construction runs the first device check before the window is shown.
  // `session_calls` are the system calls that guard a running update
  // against shutdown and sleep (tests watch them).
  explicit TForm1(const UpdateSessionGuard::SystemCalls& session_calls =
                      UpdateSessionGuard::RealCalls());
  // The core goes first (it releases the device), then the window.
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  using HWND = HWND__*;

  // Shows the window (`show` as ShowWindow takes it; 1 is SW_SHOWNORMAL).
  void Show(int show = 1);
  HWND Handle() const { return window_; }

  // Controls, in the form description's declaration order, and the status
  // strip's text and transfer bar.
  HWND Label_Header = nullptr;
  HWND Memo1 = nullptr;
  HWND Button_CheckDevice = nullptr;
  HWND Button_UpdateFW = nullptr;
  HWND Memo2 = nullptr;
  HWND Label_Status = nullptr;
  HWND ProgressBar_Transfer = nullptr;

  // The form description's client size, and the height the window grows by
  // below it for the status strip, in px at 96 dpi.
  static constexpr int kFormWidth = 664;
  static constexpr int kFormHeight = 373;
  static constexpr int kStatusAreaHeight = 38;
  // The smallest client size at which the header, the release note, the
  // log, the button and the status strip are whole and do not overlap.
  struct Size {
    int width;
    int height;
  };
  Size MinimumClientSize() const;
  // The resolution the form is laid out for, in dots per inch.
  int Dpi() const { return dpi_; }

  // The window's operations, carried out by the core.
  void Button_CheckDeviceClick() { core_->Button_CheckDeviceClick(); }
  void Button_UpdateFWClick() { core_->Button_UpdateFWClick(); }

  UpdaterCore& Core() { return *core_; }
  // What the controls show: the log's and the release note's lines, the
  // status text, its tool tip, the log's tool tip (the board revision).
  std::vector<UnicodeString> ShownLogLines() const;
  std::vector<UnicodeString> ShownReleaseNoteLines() const;
  UnicodeString StatusToolTip() const { return status_tip_; }
  UnicodeString LogToolTip() const { return log_tip_; }
  // The notice a refused close shows (modeless: the update goes on).
  const CloseRefusedNotice& CloseRefused() const { return *close_refused_; }

 private:
  friend struct FormWindowProc;
  // The window's messages (LRESULT, UINT, WPARAM, LPARAM).
  intptr_t OnMessage(unsigned message, uintptr_t wparam, intptr_t lparam);

  // What the core reports, drawn on the controls.
  void LogCleared() override;
  void LogLineAdded(const UnicodeString& line) override;
  void LogLastLineReplaced(const UnicodeString& line) override;
  void SetUpdateEnabled(bool enabled) override;
  void ShowHeader(const UnicodeString& header) override;
  void ShowReleaseNote(const std::vector<UnicodeString>& lines) override;
  void ShowBoardRevisionName(const UnicodeString& name) override;
  void ShowStatus(const UpdaterStatus& status) override;
  void ShowCloseRefused(const UnicodeString& text) override;

  void CreateControls();
  void CreateFonts();
  void DeleteFonts();
  void ChangeDpi(int dpi, const tagRECT& suggested);
  void CreateToolTips();
  HWND CreateControl(const wchar_t* window_class, const char* utf8_text, unsigned long style,
                     unsigned long ex_style, int id);
  void Layout(int client_width, int client_height);
  bool TransferBarShown() const;
  int MinimumReleaseNoteWidth() const;
  void SetToolTip(HWND control, const UnicodeString& text);
  // Replaces the characters from `start` to the end of the log's text.
  void ReplaceLogTail(int start, const std::wstring& text);
  void TakeUserEdit();
  intptr_t ControlColours(HDC__* dc, HWND control);
  // Starts or ends the session guard as the core's update runs or not.
  void FollowUpdate();

  HWND window_ = nullptr;
  HWND tool_tip_ = nullptr;
  HFONT__* form_font_ = nullptr;
  HFONT__* header_font_ = nullptr;
  HFONT__* button_font_ = nullptr;
  int dpi_ = 96;
  // Where the log's last line starts in the text box, in characters.
  int log_last_line_start_ = 0;
  // Lines the log's text box holds.
  int shown_log_lines_ = 0;
  // Set while the form itself changes the log's text: such changes are not
  // the user's edits.
  bool changing_log_ = false;
  StatusKind status_kind_ = StatusKind::kIdle;
  UnicodeString status_tip_;
  UnicodeString log_tip_;
  UpdateSessionGuard session_guard_;
  std::unique_ptr<CloseRefusedNotice> close_refused_;
  // Created last, once the controls exist; destroyed first, while they do.
  std::unique_ptr<UpdaterCore> core_;
};

// The main window, created by the program entry.
extern TForm1* Form1;
