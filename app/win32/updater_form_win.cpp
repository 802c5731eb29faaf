#include "app/win32/updater_form_win.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/core/language.h"
#include "app/win32/win_event_loop.h"
#include "platform/strings.h"

// After the platform headers, whose constants its macros would rewrite.
#include <windows.h>

#include <commctrl.h>

TForm1* Form1 = nullptr;

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "UnicodeString and the W functions share UTF-16 code units");

constexpr wchar_t kWindowClass[] = L"KVR7UpdaterForm";

// ---- the form description -------------------------------------------------------
enum Anchor : unsigned { kLeft = 1u << 0, kTop = 1u << 1, kRight = 1u << 2, kBottom = 1u << 3 };

struct DesignPlace {
  int left, top, width, height;
  unsigned anchors;
};
constexpr DesignPlace kHeaderPlace{8, 8, 648, 21, kLeft | kTop | kRight};
constexpr DesignPlace kReleaseNotePlace{12, 35, 640, 99, kLeft | kTop | kRight};
constexpr DesignPlace kLogPlace{8, 140, 648, 199, kLeft | kRight | kBottom};
constexpr DesignPlace kCheckButtonPlace{8, 345, 105, 25, kLeft | kBottom};
constexpr DesignPlace kUpdateButtonPlace{403, 345, 253, 25, kRight | kBottom};

// Control identifiers (WM_COMMAND).
constexpr int kHeaderId = 100;
constexpr int kLogId = 101;
constexpr int kCheckButtonId = 102;
constexpr int kUpdateButtonId = 103;
constexpr int kReleaseNoteId = 104;
constexpr int kStatusId = 105;
constexpr int kTransferBarId = 106;

// Design texts, replaced at construction before the window is shown.
const char* const kDesignHeader =
    "Kalvoro R7/R7M:    Firmware Update auf Version  2.0.970 vom 13.04.2002";
const char* const kCheckButtonCaption = N_("Gerät untersuchen");
const char* const kUpdateButtonCaption = N_("Neue Firmware laden");

// Font heights as the form gives them: negative is the character height,
// positive the cell height, in px at 96 dpi (the form's 8 point is -11).
constexpr int kFormFontHeight = -11;
constexpr int kHeaderFontHeight = 18;
constexpr int kUpdateButtonFontHeight = -13;
constexpr wchar_t kFontFace[] = L"Tahoma";

// ---- the status strip below the form ------------------------------------------------
// Its sunken frame sits this far below the form's area and above the
// window's bottom edge, indented like the log; inside, the text and the bar.
constexpr int kStatusTopGap = 2;
constexpr int kStatusBottomMargin = 4;
constexpr int kStatusSideMargin = 8;
constexpr int kStatusEdge = 2;
constexpr int kStatusInnerMargin = 3;
constexpr int kTransferBarWidth = 160;
constexpr int kTransferBarHeight = 16;
// Text colours of a failure and of a finished update.
constexpr COLORREF kFailedColour = RGB(0xA0, 0x00, 0x00);
constexpr COLORREF kDoneColour = RGB(0x00, 0x70, 0x00);

// ---- the minimum size -------------------------------------------------------------
// Room a label needs beyond its text's advance, in px.
constexpr int kTextSlack = 4;
// The release note is tried at window widths from this one up, in steps.
constexpr int kNarrowestWindow = 320;
constexpr int kWidthStep = 4;
// How wide a tool tip grows before it wraps, in px.
constexpr int kToolTipWidth = 480;

const wchar_t* Wide(const UnicodeString& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::wstring WideString(const UnicodeString& text) {
  return std::wstring(text.begin(), text.end());
}

UnicodeString FromWide(const std::wstring& text) {
  return UnicodeString(text.begin(), text.end());
}

std::wstring WindowText(HWND control) {
  const int length = ::GetWindowTextLengthW(control);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return text;
}

// The lines of a text box's text ("\r\n" between lines); none when empty.
std::vector<UnicodeString> SplitLines(const std::wstring& text) {
  std::vector<UnicodeString> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(L"\r\n", start);
    lines.push_back(FromWide(text.substr(start, end - start)));
    if (end == std::wstring::npos) break;
    start = end + 2;
  }
  return lines;
}

std::wstring JoinLines(const std::vector<UnicodeString>& lines) {
  std::wstring text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += L"\r\n";
    text += WideString(lines[i]);
  }
  return text;
}

// A length of the form's design (px at 96 dpi) at `dpi`.
int Scaled(int design_px, int dpi) { return ::MulDiv(design_px, dpi, 96); }

// The dots per inch of the monitor the window is on (Windows 10 from 1607
// on); the system's on earlier versions, which scale per system only.
int WindowDpi(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto get_dpi_for_window = reinterpret_cast<GetDpiForWindowFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"),
                                               "GetDpiForWindow")));
  if (get_dpi_for_window != nullptr) {
    const UINT dpi = get_dpi_for_window(window);
    if (dpi != 0) return static_cast<int>(dpi);
  }
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

HFONT CreateFormFont(int height, bool bold) {
  return ::CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, kFontFace);
}

// One axis of an anchored control: its start and extent for a parent
// extent, given which of its two edges keep their distance. With neither
// edge anchored the control keeps its centre at the same relative place.
void PlaceAxis(int design_start, int design_extent, int design_parent, int parent,
               bool near_anchored, bool far_anchored, int* start, int* extent) {
  const int far_margin = design_parent - (design_start + design_extent);
  *start = design_start;
  *extent = design_extent;
  if (near_anchored && far_anchored) {
    *extent = parent - design_start - far_margin;
  } else if (far_anchored) {
    *start = parent - far_margin - design_extent;
  } else if (!near_anchored) {
    *start = design_start + (parent - design_parent) / 2;
  }
  *extent = std::max(*extent, 0);
}

void Place(HWND control, const DesignPlace& design, int form_width, int form_height, int dpi) {
  int left = 0, width = 0, top = 0, height = 0;
  PlaceAxis(Scaled(design.left, dpi), Scaled(design.width, dpi),
            Scaled(TForm1::kFormWidth, dpi), form_width, (design.anchors & kLeft) != 0,
            (design.anchors & kRight) != 0, &left, &width);
  PlaceAxis(Scaled(design.top, dpi), Scaled(design.height, dpi),
            Scaled(TForm1::kFormHeight, dpi), form_height, (design.anchors & kTop) != 0,
            (design.anchors & kBottom) != 0, &top, &height);
  ::MoveWindow(control, left, top, width, height, TRUE);
}

constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = 0;

// The window's size for a client size, with the frame's sizes at `dpi`
// where the system knows them (Windows 10 from 1607 on).
SIZE WindowSizeFor(int client_width, int client_height, int dpi) {
  using AdjustForDpiFunction = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjust_for_dpi = reinterpret_cast<AdjustForDpiFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"),
                                               "AdjustWindowRectExForDpi")));
  RECT rect{0, 0, client_width, client_height};
  if (adjust_for_dpi == nullptr ||
      !adjust_for_dpi(&rect, kWindowStyle, FALSE, kWindowExStyle, static_cast<UINT>(dpi))) {
    rect = RECT{0, 0, client_width, client_height};
    ::AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

RECT StatusStripRect(int client_width, int client_height, int dpi) {
  const int side = Scaled(kStatusSideMargin, dpi);
  const int top = client_height - Scaled(TForm1::kStatusAreaHeight - kStatusTopGap, dpi);
  return RECT{side, top, std::max(side, client_width - side),
              client_height - Scaled(kStatusBottomMargin, dpi)};
}

}  // namespace

// The window class's procedure: hands the messages to the form the window
// was created for.
struct FormWindowProc {
  static LRESULT CALLBACK Run(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      auto* form = static_cast<TForm1*>(create->lpCreateParams);
      form->window_ = window;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY) {
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      if (form != nullptr) form->window_ = nullptr;
    }
    if (form == nullptr || form->window_ == nullptr)
      return ::DefWindowProcW(window, message, wparam, lparam);
    return form->OnMessage(message, wparam, lparam);
  }
};

// ---- construction and destruction -------------------------------------------------

TForm1::TForm1(const UpdateSessionGuard::SystemCalls& session_calls)
    : session_guard_(session_calls) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
  ::InitCommonControlsEx(&controls);

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = &FormWindowProc::Run;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // The program's icon (resource 1), the system's generic one without it.
  const HINSTANCE program = ::GetModuleHandleW(nullptr);
  window_class.hIcon = ::LoadIconW(program, MAKEINTRESOURCEW(1));
  window_class.hIconSm = static_cast<HICON>(
      ::LoadImageW(program, MAKEINTRESOURCEW(1), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                   ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  if (window_class.hIcon == nullptr)
    window_class.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kWindowClass;
  ::RegisterClassExW(&window_class);  // already there from an earlier window: fine

  const SIZE size = WindowSizeFor(kFormWidth, kFormHeight + kStatusAreaHeight, 96);
  const UnicodeString caption = platform::Widen(Tr(UpdaterCore::kCaption));
  window_ = ::CreateWindowExW(kWindowExStyle, kWindowClass, Wide(caption), kWindowStyle,
                              CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr,
                              ::GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) {
    throw std::runtime_error(TrF("Das Hauptfenster ließ sich nicht anlegen (Systemfehler %s).",
                                 {std::to_string(::GetLastError())}));
  }
  // The form at the monitor's resolution: the window grows by its scale
  // before the controls are placed.
  dpi_ = WindowDpi(window_);
  if (dpi_ != 96) {
    const SIZE scaled = WindowSizeFor(Scaled(kFormWidth, dpi_),
                                      Scaled(kFormHeight + kStatusAreaHeight, dpi_), dpi_);
    ::SetWindowPos(window_, nullptr, 0, 0, scaled.cx, scaled.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  close_refused_ = std::make_unique<CloseRefusedNotice>(window_);
  CreateControls();
  ::ShowWindow(Button_CheckDevice, SW_HIDE);
  UpdaterView& view = *this;
  core_ = std::make_unique<UpdaterCore>(view);
}

TForm1::~TForm1() {
  core_.reset();
  if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
  DeleteFonts();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::Show(int show) {
  ::ShowWindow(window_, show);
  ::UpdateWindow(window_);
}

HWND TForm1::CreateControl(const wchar_t* window_class, const char* utf8_text, DWORD style,
                           DWORD ex_style, int id) {
  const UnicodeString text = platform::Widen(utf8_text);
  HWND control = ::CreateWindowExW(ex_style, window_class, Wide(text),
                                   WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   ::GetModuleHandleW(nullptr), nullptr);
  ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(form_font_), FALSE);
  return control;
}

// The controls as the form description builds them, with their design
// texts; the core's construction replaces those texts right afterwards.
// Creation order is the tab order: log, check button, update button,
// release note.
void TForm1::CreateControls() {
  CreateFonts();
  ::SendMessageW(window_, WM_SETFONT, reinterpret_cast<WPARAM>(form_font_), FALSE);

  constexpr DWORD kTextBox = WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
  Memo1 = CreateControl(L"EDIT", "Memo1", kTextBox | WS_VSCROLL, WS_EX_CLIENTEDGE, kLogId);
  ::SendMessageW(Memo1, EM_SETLIMITTEXT, 0, 0);
  Button_CheckDevice = CreateControl(L"BUTTON", Tr(kCheckButtonCaption),
                                     WS_TABSTOP | BS_PUSHBUTTON, 0, kCheckButtonId);
  Button_UpdateFW = CreateControl(L"BUTTON", Tr(kUpdateButtonCaption),
                                  WS_TABSTOP | BS_PUSHBUTTON, 0, kUpdateButtonId);
  ::SendMessageW(Button_UpdateFW, WM_SETFONT, reinterpret_cast<WPARAM>(button_font_), FALSE);
  Memo2 = CreateControl(L"EDIT", "Memo2", kTextBox, 0, kReleaseNoteId);
  Label_Header = CreateControl(L"STATIC", kDesignHeader, SS_CENTER | SS_NOPREFIX, 0, kHeaderId);
  ::SendMessageW(Label_Header, WM_SETFONT, reinterpret_cast<WPARAM>(header_font_), FALSE);

  Label_Status = CreateControl(L"STATIC", "", SS_LEFT | SS_NOPREFIX | SS_NOTIFY, 0, kStatusId);
  ProgressBar_Transfer = CreateControl(PROGRESS_CLASSW, "", 0, 0, kTransferBarId);
  ::SendMessageW(ProgressBar_Transfer, PBM_SETRANGE32, 0, 100);
  ::ShowWindow(ProgressBar_Transfer, SW_HIDE);

  CreateToolTips();
  RECT client;
  ::GetClientRect(window_, &client);
  Layout(client.right, client.bottom);
}

void TForm1::CreateFonts() {
  form_font_ = CreateFormFont(Scaled(kFormFontHeight, dpi_), false);
  header_font_ = CreateFormFont(Scaled(kHeaderFontHeight, dpi_), true);
  button_font_ = CreateFormFont(Scaled(kUpdateButtonFontHeight, dpi_), true);
}

void TForm1::DeleteFonts() {
  for (HFONT* font : {&form_font_, &header_font_, &button_font_}) {
    if (*font != nullptr) ::DeleteObject(*font);
    *font = nullptr;
  }
}

// The window moved to a monitor of another resolution (or the user changed
// the scale): the fonts anew, the window at the size Windows suggests, and
// the controls placed for it.
void TForm1::ChangeDpi(int dpi, const RECT& suggested) {
  dpi_ = dpi;
  HFONT old_fonts[] = {form_font_, header_font_, button_font_};
  CreateFonts();
  ::SendMessageW(window_, WM_SETFONT, reinterpret_cast<WPARAM>(form_font_), FALSE);
  for (HWND control : {Memo1, Button_CheckDevice, Memo2, Label_Status, ProgressBar_Transfer})
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(form_font_), TRUE);
  ::SendMessageW(Label_Header, WM_SETFONT, reinterpret_cast<WPARAM>(header_font_), TRUE);
  ::SendMessageW(Button_UpdateFW, WM_SETFONT, reinterpret_cast<WPARAM>(button_font_), TRUE);
  for (HFONT font : old_fonts) ::DeleteObject(font);
  if (tool_tip_ != nullptr)
    ::SendMessageW(tool_tip_, TTM_SETMAXTIPWIDTH, 0, Scaled(kToolTipWidth, dpi_));
  ::SetWindowPos(window_, nullptr, suggested.left, suggested.top,
                 suggested.right - suggested.left, suggested.bottom - suggested.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client;
  ::GetClientRect(window_, &client);
  Layout(client.right, client.bottom);
  ::InvalidateRect(window_, nullptr, TRUE);
}

void TForm1::CreateToolTips() {
  tool_tip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (tool_tip_ == nullptr) return;
  ::SendMessageW(tool_tip_, TTM_SETMAXTIPWIDTH, 0, Scaled(kToolTipWidth, dpi_));
  for (HWND control : {Memo1, Label_Status}) {
    TOOLINFOW tool{};
    // The size every version of the common controls takes.
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = const_cast<wchar_t*>(L"");
    ::SendMessageW(tool_tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

void TForm1::SetToolTip(HWND control, const UnicodeString& text) {
  if (tool_tip_ == nullptr) return;
  const std::wstring wide = WideString(text);
  TOOLINFOW tool{};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.hwnd = window_;
  tool.uId = reinterpret_cast<UINT_PTR>(control);
  tool.lpszText = const_cast<wchar_t*>(wide.c_str());
  ::SendMessageW(tool_tip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

// ---- layout and the minimum size --------------------------------------------------

// Its own visibility, also while the window is not shown.
bool TForm1::TransferBarShown() const {
  return (::GetWindowLongW(ProgressBar_Transfer, GWL_STYLE) & WS_VISIBLE) != 0;
}

void TForm1::Layout(int client_width, int client_height) {
  const int form_height = client_height - Scaled(kStatusAreaHeight, dpi_);
  Place(Label_Header, kHeaderPlace, client_width, form_height, dpi_);
  Place(Memo2, kReleaseNotePlace, client_width, form_height, dpi_);
  Place(Memo1, kLogPlace, client_width, form_height, dpi_);
  Place(Button_CheckDevice, kCheckButtonPlace, client_width, form_height, dpi_);
  Place(Button_UpdateFW, kUpdateButtonPlace, client_width, form_height, dpi_);

  // Inside the strip's edge: the text, and the bar at the right while shown.
  const RECT strip = StatusStripRect(client_width, client_height, dpi_);
  const int edge = Scaled(kStatusEdge, dpi_);
  const int inner_margin = Scaled(kStatusInnerMargin, dpi_);
  const int inner_left = strip.left + edge + inner_margin;
  const int inner_right = strip.right - edge - inner_margin;
  const int inner_top = strip.top + edge;
  const int inner_height = std::max(0, int(strip.bottom - strip.top) - 2 * edge);
  int text_right = inner_right;
  if (TransferBarShown()) {
    const int bar_height = Scaled(kTransferBarHeight, dpi_);
    const int bar_left = std::max(inner_left, inner_right - Scaled(kTransferBarWidth, dpi_));
    ::MoveWindow(ProgressBar_Transfer, bar_left, inner_top + (inner_height - bar_height) / 2,
                 inner_right - bar_left, bar_height, TRUE);
    text_right = bar_left - inner_margin;
  }
  ::MoveWindow(Label_Status, inner_left, inner_top, std::max(0, text_right - inner_left),
               inner_height, TRUE);
}

// Height: the form's design height, since the log keeps its height and its
// distance from the bottom while the release note keeps its place at the
// top; any less and they overlap. Width: the header on one line, the
// release note within its box, the update button beside the left margin.
TForm1::Size TForm1::MinimumClientSize() const {
  HDC dc = ::GetDC(Label_Header);
  HGDIOBJ previous = ::SelectObject(dc, header_font_);
  const std::wstring header = WindowText(Label_Header);
  SIZE extent{0, 0};
  ::GetTextExtentPoint32W(dc, header.c_str(), static_cast<int>(header.size()), &extent);
  ::SelectObject(dc, previous);
  ::ReleaseDC(Label_Header, dc);
  const int header_width =
      extent.cx + Scaled(kFormWidth - kHeaderPlace.width + kTextSlack, dpi_);
  // The update button keeps its right margin and needs the left one.
  const int button_width =
      Scaled(kCheckButtonPlace.left + kUpdateButtonPlace.width +
                 (kFormWidth - kUpdateButtonPlace.left - kUpdateButtonPlace.width),
             dpi_);
  const int width = std::max({header_width, MinimumReleaseNoteWidth(), button_width});
  return Size{width, Scaled(kFormHeight + kStatusAreaHeight, dpi_)};
}

// The narrowest window in which the release note, wrapped at its box's
// width as the box wraps it, fits the box's fixed height.
int TForm1::MinimumReleaseNoteWidth() const {
  // The box's formatting rectangle at the design size: its margins and the
  // height its lines have.
  const LRESULT margins = ::SendMessageW(Memo2, EM_GETMARGINS, 0, 0);
  const int side_margins = LOWORD(margins) + HIWORD(margins);
  const int available = Scaled(kReleaseNotePlace.height, dpi_);
  const int outside = Scaled(kFormWidth - kReleaseNotePlace.width, dpi_);
  const int widest = Scaled(kFormWidth, dpi_);
  const std::wstring text = WindowText(Memo2);
  HDC dc = ::GetDC(Memo2);
  HGDIOBJ previous = ::SelectObject(dc, form_font_);
  int found = widest;
  for (int width = Scaled(kNarrowestWindow, dpi_); width < widest;
       width += Scaled(kWidthStep, dpi_)) {
    RECT rect{0, 0, width - outside - side_margins - Scaled(kTextSlack, dpi_), 0};
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect,
                DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS);
    if (rect.bottom - rect.top <= available) {
      found = width;
      break;
    }
  }
  ::SelectObject(dc, previous);
  ::ReleaseDC(Memo2, dc);
  return found;
}

// ---- the window procedure ------------------------------------------------------------

intptr_t TForm1::OnMessage(unsigned message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case WM_SIZE:
      if (Memo1 != nullptr) Layout(LOWORD(lparam), HIWORD(lparam));
      return 0;
    case WM_GETMINMAXINFO: {
      if (Memo2 == nullptr) break;
      const Size client = MinimumClientSize();
      const SIZE window = WindowSizeFor(client.width, client.height, dpi_);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = window.cx;
      info->ptMinTrackSize.y = window.cy;
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window_, &paint);
      RECT client;
      ::GetClientRect(window_, &client);
      RECT strip = StatusStripRect(client.right, client.bottom, dpi_);
      ::DrawEdge(dc, &strip, EDGE_SUNKEN, BF_RECT);
      ::EndPaint(window_, &paint);
      return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      return ControlColours(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      // A click during the core's own construction (its first check lets
      // the thread's messages through) finds no core yet and is dropped.
      if (!core_) break;
      if (id == kUpdateButtonId && code == BN_CLICKED) {
        WinEventLoop::Guard([this] { Button_UpdateFWClick(); });
        FollowUpdate();
        return 0;
      }
      if (id == kCheckButtonId && code == BN_CLICKED) {
        WinEventLoop::Guard([this] { Button_CheckDeviceClick(); });
        return 0;
      }
      if (id == kLogId && code == EN_CHANGE && !changing_log_) {
        WinEventLoop::Guard([this] { TakeUserEdit(); });
        return 0;
      }
      break;
    }
    case WM_CLOSE: {
      bool may_close = true;
      if (core_) WinEventLoop::Guard([&] { may_close = core_->RequestClose(); });
      if (may_close) {
        close_refused_->Hide();
        ::DestroyWindow(window_);
      }
      return 0;
    }
    case WM_DPICHANGED:
      ChangeDpi(HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_QUERYENDSESSION:
      // Shutdown and log-off wait for the update's end; the reason the
      // window registered when the update began tells the user why.
      return core_ && core_->IsUpdateRunning() ? FALSE : TRUE;
    case WM_DESTROY:
      // The controls still exist: the core may still tell the view.
      WinEventLoop::Guard([this] { core_.reset(); });
      session_guard_.Follow(window_, false);
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

// The form and both text boxes have the button face colour; the header sits
// on the highlighted-text colour; the status text is coloured by its kind.
intptr_t TForm1::ControlColours(HDC dc, HWND control) {
  if (control == Label_Header) {
    ::SetBkColor(dc, ::GetSysColor(COLOR_HIGHLIGHTTEXT));
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_HIGHLIGHTTEXT));
  }
  COLORREF text = ::GetSysColor(COLOR_WINDOWTEXT);
  if (control == Label_Status && status_kind_ == StatusKind::kFailed) text = kFailedColour;
  if (control == Label_Status && status_kind_ == StatusKind::kDone) text = kDoneColour;
  ::SetTextColor(dc, text);
  ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
  return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
}

// ---- what the core reports -----------------------------------------------------------

void TForm1::ReplaceLogTail(int start, const std::wstring& text) {
  changing_log_ = true;
  ::SendMessageW(Memo1, EM_SETSEL, static_cast<WPARAM>(start), -1);
  ::SendMessageW(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  ::SendMessageW(Memo1, EM_SCROLLCARET, 0, 0);
  changing_log_ = false;
}

void TForm1::LogCleared() {
  changing_log_ = true;
  ::SetWindowTextW(Memo1, L"");
  changing_log_ = false;
  log_last_line_start_ = 0;
  shown_log_lines_ = 0;
}

void TForm1::LogLineAdded(const UnicodeString& line) {
  const int end = ::GetWindowTextLengthW(Memo1);
  const std::wstring separator = shown_log_lines_ > 0 ? L"\r\n" : L"";
  ReplaceLogTail(end, separator + WideString(line));
  log_last_line_start_ = end + static_cast<int>(separator.size());
  ++shown_log_lines_;
}

void TForm1::LogLastLineReplaced(const UnicodeString& line) {
  if (shown_log_lines_ == 0) {
    LogLineAdded(line);
    return;
  }
  ReplaceLogTail(log_last_line_start_, WideString(line));
}

void TForm1::SetUpdateEnabled(bool enabled) { ::EnableWindow(Button_UpdateFW, enabled); }

void TForm1::ShowHeader(const UnicodeString& header) {
  ::SetWindowTextW(Label_Header, Wide(header));
}

void TForm1::ShowReleaseNote(const std::vector<UnicodeString>& lines) {
  ::SetWindowTextW(Memo2, L"");
  ::SetWindowTextW(Memo2, JoinLines(lines).c_str());
}

void TForm1::ShowBoardRevisionName(const UnicodeString& name) {
  log_tip_ = name;
  SetToolTip(Memo1, name);
}

void TForm1::FollowUpdate() { session_guard_.Follow(window_, core_ && core_->IsUpdateRunning()); }

// Not the platform's message box: that one is modal, and its own loop would
// hold the update's waits until it is answered.
void TForm1::ShowCloseRefused(const UnicodeString& text) {
  close_refused_->Show(platform::Widen(Tr(UpdaterCore::kCaption)), text, form_font_, dpi_);
}

void TForm1::ShowStatus(const UpdaterStatus& status) {
  // Every update reports its start here, after the core marked it running.
  FollowUpdate();
  status_kind_ = status.kind;
  ::SetWindowTextW(Label_Status, Wide(status.text));
  // The whole text (in case two lines cut it) and the diagnostics behind it.
  status_tip_ = status.detail.empty() ? status.text : status.text + u"\r\n\r\n" + status.detail;
  SetToolTip(Label_Status, status_tip_);

  const bool bar = status.percent >= 0;
  if (bar != TransferBarShown()) {
    ::ShowWindow(ProgressBar_Transfer, bar ? SW_SHOWNA : SW_HIDE);
    RECT client;
    ::GetClientRect(window_, &client);
    Layout(client.right, client.bottom);
  }
  if (bar) ::SendMessageW(ProgressBar_Transfer, PBM_SETPOS, static_cast<WPARAM>(status.percent), 0);
  // The body goes out without the loop turning: draw now, without letting
  // any message (or platform message) through.
  ::RedrawWindow(Label_Status, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  if (bar) ::UpdateWindow(ProgressBar_Transfer);
}

// The user typed into the log: the core's list follows the box.
void TForm1::TakeUserEdit() {
  const std::wstring text = WindowText(Memo1);
  std::vector<UnicodeString> lines = SplitLines(text);
  shown_log_lines_ = static_cast<int>(lines.size());
  const std::size_t last = text.rfind(L"\r\n");
  log_last_line_start_ = last == std::wstring::npos ? 0 : static_cast<int>(last) + 2;
  core_->TakeEditedLog(std::move(lines));
}

std::vector<UnicodeString> TForm1::ShownLogLines() const { return SplitLines(WindowText(Memo1)); }

std::vector<UnicodeString> TForm1::ShownReleaseNoteLines() const {
  return SplitLines(WindowText(Memo2));
}
