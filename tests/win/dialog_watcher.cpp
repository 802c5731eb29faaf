/*
 * A thread started by the constructor polls for a visible dialog with the caption, gathers its
 * static texts, then posts an OK click. The results are plain members without a lock, so they are
 * read only after Wait has joined that thread.
 */
#include "dialog_watcher.h"

#include <chrono>

#include <windows.h>

namespace wintest {

namespace {

// The class name of dialog boxes, message boxes among them.
constexpr wchar_t kDialogClass[] = L"#32770";

std::u16string WindowText(HWND window) {
  wchar_t text[1024] = {};
  // Text past 1023 characters is cut; a failed call returns 0 and gives an empty string, as an
  // empty title does.
  const int length = ::GetWindowTextW(window, text, 1024);
  return std::u16string(reinterpret_cast<const char16_t*>(text),
                        length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Appends the text of every static control: the box's message.
BOOL CALLBACK CollectStaticText(HWND child, LPARAM context) {
  wchar_t class_name[32] = {};
  ::GetClassNameW(child, class_name, 32);
  if (::lstrcmpiW(class_name, L"Static") == 0) {
    std::u16string text = WindowText(child);
    auto* out = reinterpret_cast<std::u16string*>(context);
    if (!text.empty()) *out += text;
  }
  // TRUE keeps the enumeration going, so several texts are joined without a separator.
  return TRUE;
}

}  // namespace

// The thread uses the other members at once, so thread_ must stay declared last.
DialogWatcher::DialogWatcher(std::u16string caption, unsigned timeout_ms)
    : caption_(std::move(caption)), timeout_ms_(timeout_ms),
      thread_([this] { Watch(); }) {}

DialogWatcher::~DialogWatcher() {
  if (thread_.joinable()) thread_.join();
}

bool DialogWatcher::Wait(std::u16string* text) {
  // After a first join the thread is no longer joinable, so repeated calls and the destructor skip
  // this.
  if (thread_.joinable()) thread_.join();
  if (text != nullptr) *text = text_;
  return found_;
}

void DialogWatcher::Watch() {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms_);
  const auto* caption = reinterpret_cast<const wchar_t*>(caption_.c_str());
  while (std::chrono::steady_clock::now() < deadline) {
    HWND box = ::FindWindowW(kDialogClass, caption);
    if (box != nullptr && ::IsWindowVisible(box)) {
      ::EnumChildWindows(box, &CollectStaticText,
                         reinterpret_cast<LPARAM>(&text_));
      found_ = true;
      ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace wintest
