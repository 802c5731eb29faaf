/*
 * Builds a small modeless popup on first use and keeps it for later refusals. Show creates the
 * window and its two controls if they do not exist, sets the texts, has Layout measure and place
 * everything, then brings the window forward. The window procedure turns OK and the close box into
 * hiding, so the handles stay valid for the next Show. The system destroys an owned window
 * together with its owner, so Show, Hide and the destructor test the stored handle with IsWindow
 * first.
 */
#include "app/win32/close_refused_notice.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace {

const wchar_t kNoticeClass[] = L"KVR7CloseRefusedNotice";
constexpr int kOkId = IDOK;

// Sizes in px at 96 dpi.
constexpr int kTextWidth = 340;
constexpr int kMargin = 12;
constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 26;

// MulDiv rounds to the nearest integer: 26 at 120 dpi is 32.5 and becomes 33.
int Scaled(int value, int dpi) { return ::MulDiv(value, dpi, 96); }

std::wstring WideOf(const UnicodeString& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

struct NoticeWindowProc {
  static LRESULT CALLBACK Run(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_COMMAND:
        // IDCANCEL is the id that dialog-style keyboard handling sends for Escape, so it hides the
        // notice as OK does.
        if (LOWORD(wparam) == kOkId || LOWORD(wparam) == IDCANCEL) {
          ::ShowWindow(window, SW_HIDE);
          return 0;
        }
        break;
      case WM_CLOSE:
        // Closing the notice only hides it; it belongs to the form.
        ::ShowWindow(window, SW_HIDE);
        // Returning here keeps the message from DefWindowProcW, whose default for WM_CLOSE
        // destroys the window.
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
};

CloseRefusedNotice::~CloseRefusedNotice() {
  if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
}

bool CloseRefusedNotice::Visible() const {
  return window_ != nullptr && ::IsWindowVisible(window_) != FALSE;
}

void CloseRefusedNotice::Show(const UnicodeString& caption, const UnicodeString& text,
                              HFONT__* font, int dpi) {
  if (window_ == nullptr || !::IsWindow(window_)) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &NoticeWindowProc::Run;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = kNoticeClass;
    ::RegisterClassExW(&window_class);  // already there from an earlier notice: fine
    // Created without WS_VISIBLE and at a provisional size, so nothing appears until Layout has
    // placed it. As a WS_POPUP with owner_ in the parent argument, it is owned and stays above
    // that window.
    window_ = ::CreateWindowExW(WS_EX_DLGMODALFRAME, kNoticeClass, L"",
                                WS_POPUP | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT,
                                CW_USEDEFAULT, 100, 100, owner_, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    // window_ stays null after a failure, so the next Show tries the creation again.
    if (window_ == nullptr) return;
    text_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 10, 10,
                              window_, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    // For a child window the menu argument carries the control id, which comes back in the low
    // word of WM_COMMAND's wparam.
    ok_ = ::CreateWindowExW(0, L"BUTTON", L"OK",
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 10, 10,
                            window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kOkId)),
                            ::GetModuleHandleW(nullptr), nullptr);
  }
  ::SetWindowTextW(window_, WideOf(caption).c_str());
  ::SetWindowTextW(text_, WideOf(text).c_str());
  // Must follow the text change, because Layout reads the text back from the control to measure
  // it.
  Layout(font, dpi);
  // Shown without taking the activation from the form the user works in
  // first; then brought forward, as a repeated refusal should be seen.
  ::ShowWindow(window_, SW_SHOWNORMAL);
  ::SetWindowPos(window_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ::SetFocus(ok_);
}

void CloseRefusedNotice::Hide() {
  if (window_ != nullptr && ::IsWindow(window_)) ::ShowWindow(window_, SW_HIDE);
}

// The text wraps at a fixed width; the window fits it and the button, and
// sits centred over its owner, inside the owner's monitor's work area.
void CloseRefusedNotice::Layout(HFONT__* font, int dpi) {
  ::SendMessageW(text_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  ::SendMessageW(ok_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  const int text_width = Scaled(kTextWidth, dpi);
  const int margin = Scaled(kMargin, dpi);
  // The width is fixed; DT_CALCRECT below draws nothing and only extends the bottom to the height
  // of the wrapped text.
  RECT text_rect{0, 0, text_width, 0};
  std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(text_)) + 1, L'\0');
  ::GetWindowTextW(text_, text.data(), static_cast<int>(text.size()));
  HDC dc = ::GetDC(text_);
  // A fresh device context does not use the control's font, so the measured height would be wrong
  // without selecting it.
  HGDIOBJ previous = ::SelectObject(dc, font);
  ::DrawTextW(dc, text.c_str(), -1, &text_rect, DT_CALCRECT | DT_WORDBREAK);
  ::SelectObject(dc, previous);
  ::ReleaseDC(text_, dc);
  const int text_height = text_rect.bottom - text_rect.top;
  const int button_width = Scaled(kButtonWidth, dpi);
  const int button_height = Scaled(kButtonHeight, dpi);
  const int client_width = text_width + 2 * margin;
  // With a text height of 32 at 96 dpi this is 12 + 32 + 12 + 26 + 12 = 94, and the button starts
  // at y = 2 * 12 + 32 = 56.
  const int client_height = margin + text_height + margin + button_height + margin;
  ::MoveWindow(text_, margin, margin, text_width, text_height, FALSE);
  ::MoveWindow(ok_, client_width - margin - button_width, 2 * margin + text_height,
               button_width, button_height, FALSE);

  // Starts as the client area and grows by the caption and borders; left and top turn negative, so
  // the outer size is taken as differences.
  RECT frame{0, 0, client_width, client_height};
  ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_STYLE)),
                       FALSE, static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_EXSTYLE)));
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT owner{};
  ::GetWindowRect(owner_, &owner);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(owner_, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& area = monitor.rcWork;
  int x = owner.left + (owner.right - owner.left - width) / 2;
  int y = owner.top + (owner.bottom - owner.top - height) / 2;
  // The right limit is applied before the left, so a notice wider than the work area keeps its
  // left edge visible. In an area from 0 to 1920, a 380 wide notice at x = 1700 moves to 1540.
  x = std::max<int>(area.left, std::min<int>(x, area.right - width));
  y = std::max<int>(area.top, std::min<int>(y, area.bottom - height));
  ::MoveWindow(window_, x, y, width, height, TRUE);
}
