// The native window under Wine, on the simulated bus and virtual time: what
// the form shows after its first check, the update from a click to its end,
// the close refused while it runs, the anchors and the minimum size, device
// changes through the Windows message loop. Needs a display (xvfb-run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/language.h"
#include "app/core/updater_core.h"
#include "app/win32/update_session_guard.h"
#include "app/win32/updater_form_win.h"
#include "app/win32/win_event_loop.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "platform/win/device_notification_window.h"
#include "platform/win/windows_api.h"
#include "sim/device_config.h"
#include "tests/app/log_texts.h"

// After the platform headers, whose constants its macros would rewrite.
#include <windows.h>

namespace {

std::vector<std::string> Utf8(const std::vector<UnicodeString>& lines) {
  std::vector<std::string> out;
  for (const UnicodeString& line : lines) out.push_back(platform::Narrow(line));
  return out;
}

std::string TextOf(HWND control) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return platform::Narrow(UnicodeString(text.begin(), text.end()));
}

// Where a control sits in its parent's client area.
RECT PlaceOf(HWND control) {
  RECT rect;
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(nullptr, ::GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

::testing::AssertionResult IsAt(HWND control, int left, int top, int width, int height) {
  const RECT r = PlaceOf(control);
  if (r.left == left && r.top == top && r.right - r.left == width && r.bottom - r.top == height)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "at " << r.left << "," << r.top << " size " << r.right - r.left << "x"
         << r.bottom - r.top << ", expected " << left << "," << top << " size " << width << "x"
         << height;
}

LOGFONTW FontOf(HWND control) {
  LOGFONTW font{};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)),
               sizeof(font), &font);
  return font;
}

bool Visible(HWND control) { return (::GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0; }

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    platform::SetMessageBoxSink(
        [this](const UnicodeString& text, const UnicodeString& caption, uint32_t) {
          boxes_.push_back(platform::Narrow(caption) + ": " + platform::Narrow(text));
          return 1;  // IDOK
        });
  }
  ~WindowTest() override {
    form_.reset();
    platform::SetMessageBoxSink({});
    WinEventLoop::TakeException();
    // The window's end asked the thread's loop to end; no loop here runs.
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  void Plug(const std::string& name, sim::DeviceConfig config = {}) {
    config.name = name;
    env_.bus.Add(config);
    env_.bus.Plug(name);
  }
  // Shown only where it matters: under Wine without a window manager, the
  // end of a shown window waits two seconds for the X server.
  void Start(bool show = false) {
    form_ = std::make_unique<TForm1>();
    if (show) form_->Show(SW_SHOWNOACTIVATE);
  }
  void ResizeClient(int width, int height) {
    RECT rect{0, 0, width, height};
    ::AdjustWindowRectEx(&rect, static_cast<DWORD>(::GetWindowLongW(form_->Handle(), GWL_STYLE)),
                         FALSE, 0);
    ::SetWindowPos(form_->Handle(), nullptr, 0, 0, rect.right - rect.left,
                   rect.bottom - rect.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  std::vector<std::string> ShownLog() const { return Utf8(form_->ShownLogLines()); }

  sim::SimEnvironment env_;  // virtual time
  // Platform messages are dispatched by the tests where a loop would.
  WinEventLoop loop_{/*dispatch_from_loop=*/false};
  std::unique_ptr<TForm1> form_;
  std::vector<std::string> boxes_;
};

TEST_F(WindowTest, ShowsTheFormAndTheFirstCheck) {
  Plug("a");
  Start(/*show=*/true);
  EXPECT_TRUE(::IsWindowVisible(form_->Handle()));
  EXPECT_EQ(TextOf(form_->Handle()), "KVR7 Firmware Update");
  EXPECT_EQ(TextOf(form_->Label_Header),
            "Kalvoro R7/R7M:    Firmware Update auf Version 2.2.512 vom 05.09.2024");
  EXPECT_EQ(Utf8(form_->ShownReleaseNoteLines()), Utf8(UpdaterCore::ReleaseNote()));
  const std::vector<std::string> check = {text::kOneDevice, text::kConnected,
                                          text::Version("2.1.400"), text::kSuitable};
  EXPECT_EQ(ShownLog(), check);
  EXPECT_EQ(Utf8(form_->Core().LogLines()), check);
  EXPECT_TRUE(::IsWindowEnabled(form_->Button_UpdateFW));
  EXPECT_FALSE(Visible(form_->Button_CheckDevice));
  EXPECT_TRUE(Visible(form_->Button_UpdateFW));
  EXPECT_EQ(TextOf(form_->Button_UpdateFW), "Neue Firmware laden");
  EXPECT_EQ(platform::Narrow(form_->LogToolTip()), "Rev06");
  EXPECT_NE(TextOf(form_->Label_Status).find("2.2.512"), std::string::npos);

  // Tahoma: the form's 8 point, the header's cell height 18 and the update
  // button's character height 13, both bold.
  struct Font {
    HWND control;
    LONG height;
    bool bold;
  } fonts[] = {{form_->Memo1, -11, false}, {form_->Memo2, -11, false},
               {form_->Label_Header, 18, true}, {form_->Button_UpdateFW, -13, true}};
  for (const Font& f : fonts) {
    const LOGFONTW font = FontOf(f.control);
    EXPECT_EQ(std::wstring(font.lfFaceName), L"Tahoma");
    EXPECT_EQ(font.lfHeight, f.height);
    EXPECT_EQ(font.lfWeight >= FW_BOLD, f.bold);
  }
}

TEST(WindowCheckTest, TheButtonEnablesOnlyForASuitableDevice) {
  WinEventLoop loop(/*dispatch_from_loop=*/false);
  struct Case {
    const char* what;
    bool plug;
    void (*adjust)(sim::DeviceConfig&);
    std::string last_line;
    bool enabled;
  } cases[] = {
      {"no device", false, [](sim::DeviceConfig&) {}, text::kNoDevice, false},
      {"suitable", true, [](sim::DeviceConfig&) {}, text::kSuitable, true},
      {"carried release", true, [](sim::DeviceConfig& d) { d.firmware = {2, 2, 512}; },
       text::kNotRequired, false},
      {"board revision 4", true, [](sim::DeviceConfig& d) { d.board_revision = 4; },
       text::kUnsuitable, false},
  };
  for (const Case& c : cases) {
    sim::SimEnvironment env;
    if (c.plug) {
      sim::DeviceConfig config;
      config.name = "a";
      c.adjust(config);
      env.bus.Add(config);
      env.bus.Plug("a");
    }
    TForm1 form;
    const std::vector<std::string> log = Utf8(form.ShownLogLines());
    ASSERT_FALSE(log.empty()) << c.what;
    EXPECT_EQ(log.back(), c.last_line) << c.what;
    EXPECT_EQ(::IsWindowEnabled(form.Button_UpdateFW) != FALSE, c.enabled) << c.what;
  }
  MSG message;  // the windows' ends asked for the loop's end
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(WindowTest, AClickRunsTheUpdateToItsEndAndTheWindowShowsEveryLine) {
  Plug("a");
  Start();
  ::SendMessageW(form_->Button_UpdateFW, BM_CLICK, 0, 0);
  EXPECT_FALSE(form_->Core().IsUpdateRunning());
  const std::vector<std::string> log = ShownLog();
  EXPECT_EQ(log, Utf8(form_->Core().LogLines()));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), text::kNextDevice);
  EXPECT_EQ(env_.bus.Find("a")->state().running_version, (sim::Version{2, 2, 512}));
  EXPECT_FALSE(::IsWindowEnabled(form_->Button_UpdateFW));
  EXPECT_FALSE(Visible(form_->ProgressBar_Transfer));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(WindowTest, CloseIsRefusedWhileAnUpdateRunsAndAllowedAfterwards) {
  Plug("a");
  Start();
  // Handled in the update's own waits, which let the window's messages in.
  // The refusal is a modeless notice, not a message box whose own loop
  // would hold the update's waits until it is answered: the update runs to
  // its end with the notice still open.
  ::PostMessageW(form_->Handle(), WM_CLOSE, 0, 0);
  ::SendMessageW(form_->Button_UpdateFW, BM_CLICK, 0, 0);
  EXPECT_TRUE(boxes_.empty());
  const CloseRefusedNotice& notice = form_->CloseRefused();
  ASSERT_TRUE(notice.Visible());
  EXPECT_EQ(::GetWindow(notice.Window(), GW_OWNER), form_->Handle());
  wchar_t shown[512] = {};
  ::GetWindowTextW(notice.Text(), shown, 511);
  EXPECT_EQ(platform::Narrow(UnicodeString(reinterpret_cast<const char16_t*>(shown)))
                .rfind("Das Update läuft noch.", 0),
            0u);
  ASSERT_TRUE(::IsWindow(form_->Handle()));
  EXPECT_EQ(ShownLog().back(), text::kNextDevice);
  EXPECT_FALSE(form_->Core().IsUpdateRunning());

  // Its OK hides it; a close after the update is allowed.
  ::SendMessageW(notice.Window(), WM_COMMAND, IDOK, 0);
  EXPECT_FALSE(notice.Visible());
  const HWND window = form_->Handle();
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_TRUE(boxes_.empty());
}

// A running update holds off shutdown and log-off, with the reason Windows
// shows, and keeps the system awake; both end with the update. The query
// reaches the window inside the update's own waits, as the system's would.
namespace session {
std::vector<std::string> calls;
int BlockReasonCreate(HWND, const wchar_t* reason) {
  calls.push_back("block: " + platform::Narrow(UnicodeString(
                                  reinterpret_cast<const char16_t*>(reason))));
  return TRUE;
}
int BlockReasonDestroy(HWND) {
  calls.push_back("unblock");
  return TRUE;
}
uint32_t SetExecutionState(uint32_t flags) {
  calls.push_back(flags == (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) ? "awake"
                  : flags == ES_CONTINUOUS                      ? "may sleep"
                                                                : std::to_string(flags));
  return ES_CONTINUOUS;
}
const UpdateSessionGuard::SystemCalls kCalls{&BlockReasonCreate, &BlockReasonDestroy,
                                             &SetExecutionState};
}  // namespace session

TEST_F(WindowTest, ARunningUpdateHoldsOffShutdownAndSleep) {
  session::calls.clear();
  Plug("a");
  form_ = std::make_unique<TForm1>(session::kCalls);
  EXPECT_EQ(::SendMessageW(form_->Handle(), WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_TRUE(session::calls.empty());

  // A message-only window whose procedure asks the form as the system
  // would, when the update's waits dispatch its message.
  struct Asked {
    HWND form;
    LRESULT answer = -1;
    std::vector<std::string> calls_by_then;
    bool running = false;
    UpdaterCore* core;
  } asked{form_->Handle(), -1, {}, false, &form_->Core()};
  constexpr UINT kAsk = WM_APP + 1;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam) -> LRESULT {
    if (message != kAsk) return ::DefWindowProcW(window, message, wparam, lparam);
    auto* a = reinterpret_cast<Asked*>(lparam);
    if (a->answer == -1) {
      a->running = a->core->IsUpdateRunning();
      a->calls_by_then = session::calls;
      a->answer = ::SendMessageW(a->form, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    }
    return 0;
  };
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"KVR7SessionQueryTest";
  ::RegisterClassExW(&window_class);
  const HWND asker = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0,
                                       HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr),
                                       nullptr);
  ASSERT_NE(asker, nullptr);
  ::PostMessageW(asker, kAsk, 0, reinterpret_cast<LPARAM>(&asked));
  ::SendMessageW(form_->Button_UpdateFW, BM_CLICK, 0, 0);
  ::DestroyWindow(asker);

  ASSERT_TRUE(asked.running) << "the query came outside the update";
  EXPECT_EQ(asked.answer, FALSE);
  EXPECT_EQ(asked.calls_by_then,
            (std::vector<std::string>{"block: Firmware-Update läuft …", "awake"}));
  EXPECT_EQ(ShownLog().back(), text::kNextDevice);
  EXPECT_EQ(::SendMessageW(form_->Handle(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(session::calls, (std::vector<std::string>{"block: Firmware-Update läuft …", "awake",
                                                      "unblock", "may sleep"}));
}

// The log is not read-only: what the user types there becomes the core's
// line list, and the core's next lines follow it.
TEST_F(WindowTest, WhatTheUserTypesInTheLogBecomesTheCoresList) {
  Start();
  ASSERT_EQ(ShownLog(), std::vector<std::string>{text::kNoDevice});
  ::SendMessageW(form_->Memo1, EM_SETSEL, 0, -1);
  ::SendMessageW(form_->Memo1, EM_REPLACESEL, TRUE,
                 reinterpret_cast<LPARAM>(L"eins\r\nzwei"));
  EXPECT_EQ(Utf8(form_->Core().LogLines()), (std::vector<std::string>{"eins", "zwei"}));
  form_->Core().StatusAppendToLine(0, u" drei");
  form_->Core().AddLogLine(u"vier");
  const std::vector<std::string> expected = {"eins", "zwei drei", "vier"};
  EXPECT_EQ(ShownLog(), expected);
  EXPECT_EQ(Utf8(form_->Core().LogLines()), expected);
}

// The form's anchors: header and release note widen; the log widens, keeps
// its height and its distance from the form's bottom; the buttons keep
// theirs from the bottom, the update button from the right. The status
// strip stays below the form.
TEST_F(WindowTest, ResizingKeepsTheAnchors) {
  Start();
  struct Size {
    int width, height;
  } sizes[] = {{900, 600}, {664, 411}, {700, 450}};
  for (const Size& s : sizes) {
    ResizeClient(s.width, s.height);
    const int form_height = s.height - TForm1::kStatusAreaHeight;
    EXPECT_TRUE(IsAt(form_->Label_Header, 8, 8, s.width - 16, 21)) << s.width;
    EXPECT_TRUE(IsAt(form_->Memo2, 12, 35, s.width - 24, 99)) << s.width;
    EXPECT_TRUE(IsAt(form_->Memo1, 8, form_height - 34 - 199, s.width - 16, 199)) << s.width;
    EXPECT_TRUE(IsAt(form_->Button_CheckDevice, 8, form_height - 28, 105, 25)) << s.width;
    EXPECT_TRUE(IsAt(form_->Button_UpdateFW, s.width - 261, form_height - 28, 253, 25))
        << s.width;
    const RECT status = PlaceOf(form_->Label_Status);
    EXPECT_GE(status.top, form_height) << s.width;
    EXPECT_LE(status.bottom, s.height) << s.width;
    EXPECT_LE(status.right, s.width - 8) << s.width;
  }
}

// On a monitor of twice the resolution (or after the user doubled the scale)
// the form is laid out anew at 192 dpi: every place, margin and font twice
// the design's; back at 96 dpi it is the design again.
TEST_F(WindowTest, TheFormFollowsTheMonitorsResolution) {
  Start();
  ASSERT_EQ(form_->Dpi(), 96) << "Wine's resolution is not the default";
  auto change_dpi = [&](int dpi) {
    RECT window;
    ::GetWindowRect(form_->Handle(), &window);
    RECT suggested{window.left, window.top,
                   window.left + ::MulDiv(window.right - window.left, dpi, form_->Dpi()),
                   window.top + ::MulDiv(window.bottom - window.top, dpi, form_->Dpi())};
    ::SendMessageW(form_->Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                   reinterpret_cast<LPARAM>(&suggested));
  };
  struct Font {
    HWND control;
    LONG height;
  };
  for (int dpi : {192, 96}) {
    change_dpi(dpi);
    const int s = dpi / 96;
    EXPECT_EQ(form_->Dpi(), dpi);
    // As large as the screen lets it be; the places follow the client area
    // the window got.
    ResizeClient(900 * s, 600 * s);
    RECT client;
    ::GetClientRect(form_->Handle(), &client);
    const int w = client.right, h = client.bottom;
    const int form_height = h - TForm1::kStatusAreaHeight * s;
    EXPECT_TRUE(IsAt(form_->Label_Header, 8 * s, 8 * s, w - 16 * s, 21 * s)) << dpi;
    EXPECT_TRUE(IsAt(form_->Memo2, 12 * s, 35 * s, w - 24 * s, 99 * s)) << dpi;
    EXPECT_TRUE(IsAt(form_->Memo1, 8 * s, form_height - (34 + 199) * s, w - 16 * s, 199 * s))
        << dpi;
    EXPECT_TRUE(IsAt(form_->Button_UpdateFW, w - 261 * s, form_height - 28 * s, 253 * s, 25 * s))
        << dpi;
    const RECT status = PlaceOf(form_->Label_Status);
    EXPECT_GE(status.top, form_height) << dpi;
    EXPECT_LE(status.bottom, h) << dpi;
    for (const Font& f : {Font{form_->Memo1, -11 * s}, Font{form_->Memo2, -11 * s},
                          Font{form_->Label_Header, 18 * s},
                          Font{form_->Button_UpdateFW, -13 * s},
                          Font{form_->Label_Status, -11 * s}})
      EXPECT_EQ(FontOf(f.control).lfHeight, f.height) << dpi;
    MINMAXINFO info{};
    ::SendMessageW(form_->Handle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    RECT frame{0, 0, 0, 0};
    ::AdjustWindowRectEx(&frame,
                         static_cast<DWORD>(::GetWindowLongW(form_->Handle(), GWL_STYLE)),
                         FALSE, 0);
    EXPECT_GE(info.ptMinTrackSize.y - (frame.bottom - frame.top),
              (TForm1::kFormHeight + TForm1::kStatusAreaHeight) * s)
        << dpi;
  }
}

// Not a check: with KV_WINDOW_SCREENSHOT set to a file name, the window after
// its first check with a suitable device, drawn at the display's resolution,
// is written there as a 24-bit BMP (its client area, as the screen shows it;
// Wine without a window manager draws no frame), in the language
// KV_WINDOW_LANGUAGE names (de or en; German when unset).
// scripts/window-screenshots runs it at 96 and 192 dpi for the README.
TEST_F(WindowTest, Screenshot) {
  const char* path = std::getenv("KV_WINDOW_SCREENSHOT");
  if (path == nullptr) GTEST_SKIP() << "KV_WINDOW_SCREENSHOT not set";
  const char* language = std::getenv("KV_WINDOW_LANGUAGE");
  ASSERT_TRUE(SetLanguage(LanguageNamed(language ? language : "de").value_or(Language::kGerman)));
  struct German {
    ~German() { SetLanguage(Language::kGerman); }
  } german;
  Plug("a");
  // The pointer away from the window, so no tool tip opens.
  ::SetCursorPos(::GetSystemMetrics(SM_CXSCREEN) - 1, ::GetSystemMetrics(SM_CYSCREEN) - 1);
  Start(/*show=*/true);
  ::SetWindowPos(form_->Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    loop_.PumpWindowsMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RECT client;
  ::GetClientRect(form_->Handle(), &client);
  POINT origin{0, 0};
  ::ClientToScreen(form_->Handle(), &origin);
  const int width = client.right, height = client.bottom;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ASSERT_TRUE(::BitBlt(memory, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY));
  ::GdiFlush();
  const DWORD stride = static_cast<DWORD>((width * 3 + 3) & ~3);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof(file) + sizeof(info.bmiHeader);
  file.bfSize = file.bfOffBits + stride * static_cast<DWORD>(height);
  std::FILE* out = std::fopen(path, "wb");
  ASSERT_NE(out, nullptr) << path;
  std::fwrite(&file, sizeof(file), 1, out);
  std::fwrite(&info.bmiHeader, sizeof(info.bmiHeader), 1, out);
  std::fwrite(bits, stride, static_cast<std::size_t>(height), out);
  std::fclose(out);
  ::SelectObject(memory, previous);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
}

// At the smallest size the window takes, the header is one line and the
// release note needs no scrolling.
TEST_F(WindowTest, TheMinimumSizeKeepsHeaderAndReleaseNoteWhole) {
  Start();
  MINMAXINFO info{};
  ::SendMessageW(form_->Handle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  RECT frame{0, 0, 0, 0};
  ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongW(form_->Handle(), GWL_STYLE)),
                       FALSE, 0);
  const int width = info.ptMinTrackSize.x - (frame.right - frame.left);
  const int height = info.ptMinTrackSize.y - (frame.bottom - frame.top);
  EXPECT_EQ(height, TForm1::kFormHeight + TForm1::kStatusAreaHeight);
  EXPECT_GE(width, 8 + 253 + 8);
  EXPECT_LE(width, TForm1::kFormWidth);
  ResizeClient(width, height);

  HDC dc = ::GetDC(form_->Label_Header);
  HGDIOBJ previous = ::SelectObject(
      dc, reinterpret_cast<HFONT>(::SendMessageW(form_->Label_Header, WM_GETFONT, 0, 0)));
  const UnicodeString header = platform::Widen(TextOf(form_->Label_Header));
  SIZE extent{};
  ::GetTextExtentPoint32W(dc, reinterpret_cast<const wchar_t*>(header.c_str()),
                          static_cast<int>(header.size()), &extent);
  TEXTMETRICW metrics{};
  ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(form_->Memo2, WM_GETFONT, 0, 0)));
  ::GetTextMetricsW(dc, &metrics);
  ::SelectObject(dc, previous);
  ::ReleaseDC(form_->Label_Header, dc);
  const RECT header_place = PlaceOf(form_->Label_Header);
  EXPECT_LE(extent.cx, header_place.right - header_place.left);

  RECT format{};
  ::SendMessageW(form_->Memo2, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  const LRESULT lines = ::SendMessageW(form_->Memo2, EM_GETLINECOUNT, 0, 0);
  EXPECT_LE(lines * metrics.tmHeight, format.bottom - format.top) << lines << " lines";
}

// Device changes reach the window through the top-level loop: unplugging
// the device runs the check again.
TEST_F(WindowTest, TheTopLevelLoopRunsTheCheckOnDeviceChanges) {
  Plug("a");
  Start();
  WinEventLoop loop(/*dispatch_from_loop=*/true);
  env_.bus.Unplug("a");
  EXPECT_TRUE(loop.RunUntil([&] { return ShownLog() == std::vector<std::string>{text::kNoDevice}; },
                            10000))
      << ::testing::PrintToString(ShownLog());
  EXPECT_FALSE(::IsWindowEnabled(form_->Button_UpdateFW));
}

// ---- the loop itself ---------------------------------------------------------------------

class CountingTarget : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage&) override {
    ++dispatched;
    if (throws) throw std::runtime_error("from a handler");
  }
  int dispatched = 0;
  bool throws = false;
};

// Windows messages pumped inside the system's code let no platform message
// through; ProcessMessages and the top-level loop do.
TEST(WinEventLoopTest, OnlyTheTopLevelAndProcessMessagesDispatchPlatformMessages) {
  CountingTarget target;
  {
    WinEventLoop loop(/*dispatch_from_loop=*/true);
    platform::TMessage message{};
    platform::MessageQueue::Instance().Post(&target, message);
    loop.PumpWindowsMessages();
    EXPECT_EQ(target.dispatched, 0);
    platform::ProcessMessages();
    EXPECT_EQ(target.dispatched, 1);
    platform::MessageQueue::Instance().Post(&target, message);
    EXPECT_TRUE(loop.RunUntil([&] { return target.dispatched == 2; }, 5000));
  }
  platform::MessageQueue::Instance().Forget(&target);
}

// A device plugged while a message box is open, and one plugged after it
// closed, both reach the top-level loop at once. The system sends
// WM_DEVICECHANGE to the notification window from another thread; the
// window's procedure runs inside whatever loop the UI thread is in (the
// box's modal loop, or the top-level loop's wait) and posts the platform
// message, whose wake-up must not be swallowed by the modal loop.
TEST(WinEventLoopTest, DeviceChangesDuringAndAfterAMessageBoxWakeTheLoop) {
  constexpr platform::Guid kClass = {0x3F005F44, 0x59A9, 0x4B94,
                                     {0x86, 0x2C, 0x11, 0x7A, 0x6E, 0x21, 0x50, 0x9D}};
  struct QuitOnSecond : platform::MessageTarget {
    void Dispatch(platform::TMessage&) override {
      if (++dispatched == 2) ::PostQuitMessage(0);
    }
    int dispatched = 0;
  } target;
  platform::DeviceNotificationWindow notifications;
  const HWND window = static_cast<HWND>(notifications.Window());
  ASSERT_NE(window, nullptr);
  ASSERT_NE(notifications.Register(&target, kClass), nullptr);

  const std::u16string name = u"\\\\?\\USB#VID_1D6B&PID_7207#A#{3f005f44}";
  std::vector<std::byte> bytes(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                               (name.size() + 1) * sizeof(wchar_t));
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
  record->dbcc_size = static_cast<DWORD>(bytes.size());
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record->dbcc_classguid = platform::win::ToGUID(kClass);
  std::memcpy(record->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  auto plug = [&] {
    ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                   reinterpret_cast<LPARAM>(bytes.data()));
  };

  constexpr wchar_t kCaption[] = L"KVR7 wake-up test";
  WinEventLoop loop(/*dispatch_from_loop=*/true);
  std::thread system([&] {
    HWND box = nullptr;
    for (int i = 0; i < 500 && box == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      box = ::FindWindowW(L"#32770", kCaption);
    }
    if (box == nullptr) return;
    plug();  // handled by the box's modal loop
    // Time for the modal loop to take whatever the post queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    // The top-level loop is waiting for messages by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    plug();
  });
  ::MessageBoxW(nullptr, L"Gerät einstecken", kCaption, MB_OK);
  // Nothing was dispatched inside the box.
  EXPECT_EQ(target.dispatched, 0);
  // A watchdog in place of a mouse moved over the window: without it a lost
  // wake-up leaves the loop waiting for good.
  static bool watchdog_fired;
  watchdog_fired = false;
  const UINT_PTR watchdog = ::SetTimer(nullptr, 0, 5000, [](HWND, UINT, UINT_PTR, DWORD) {
    watchdog_fired = true;
    ::PostQuitMessage(0);
  });
  const auto start = std::chrono::steady_clock::now();
  loop.Exec();
  const auto waited = std::chrono::steady_clock::now() - start;
  ::KillTimer(nullptr, watchdog);
  system.join();
  EXPECT_FALSE(watchdog_fired) << "the second device change waited for the watchdog";
  EXPECT_EQ(target.dispatched, 2);
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  platform::MessageQueue::Instance().Forget(&target);
}

// An exception from a handler ends the top-level loop and reaches the
// program entry, rethrown by Exec().
TEST(WinEventLoopTest, AnExceptionEndsTheLoopAndIsRethrown) {
  CountingTarget target;
  target.throws = true;
  {
    WinEventLoop loop(/*dispatch_from_loop=*/true);
    platform::MessageQueue::Instance().Post(&target, platform::TMessage{});
    EXPECT_THROW(loop.Exec(), std::runtime_error);
    EXPECT_FALSE(WinEventLoop::HasException());
  }
  platform::MessageQueue::Instance().Forget(&target);
}

}  // namespace
