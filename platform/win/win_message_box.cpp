/*
 * Wraps MessageBoxW in a sink that keeps the raw owner handle, so the window must outlive the
 * sink's use.
 */
#include "platform/win/win_message_box.h"

#include "platform/win/windows_api.h"

namespace platform {

MessageBoxSink WindowsMessageBoxSink(void* owner_window) {
  return [owner_window](const UnicodeString& text, const UnicodeString& caption,
                        uint32_t style) {
    // Without an owner, MB_TASKMODAL is what disables the thread's other windows.
    const UINT modality = owner_window == nullptr ? MB_TASKMODAL : 0;
    return ::MessageBoxW(static_cast<HWND>(owner_window), win::WidePtr(text),
                         win::WidePtr(caption), style | modality);
  };
}

}  // namespace platform
