// The notice that a close was refused while an update runs: a small window
// owned by the updater's window, with the text and an OK button. It is
// modeless: it runs no message loop of its own, so the update's waits (and
// their countdown) go on while it is open. A second refusal brings the same
// notice to the front with the new text; OK or its close box hides it.
#pragma once

#include "platform/types.h"

struct HWND__;
struct HFONT__;

class CloseRefusedNotice {
 public:
  using HWND = HWND__*;

  // Owned by `owner`, which outlives it; nothing is created until Show.
  explicit CloseRefusedNotice(HWND owner) : owner_(owner) {}
  ~CloseRefusedNotice();
  CloseRefusedNotice(const CloseRefusedNotice&) = delete;
  CloseRefusedNotice& operator=(const CloseRefusedNotice&) = delete;

  // Shows `text` under `caption`, centred over the owner, in `font` at
  // `dpi` dots per inch.
  void Show(const UnicodeString& caption, const UnicodeString& text, HFONT__* font, int dpi);
  void Hide();

  // The notice's window and its text (tests); null before the first Show.
  HWND Window() const { return window_; }
  HWND Text() const { return text_; }
  bool Visible() const;

 private:
  friend struct NoticeWindowProc;
  void Layout(HFONT__* font, int dpi);

  HWND owner_;
  HWND window_ = nullptr;
  HWND text_ = nullptr;
  HWND ok_ = nullptr;
};
