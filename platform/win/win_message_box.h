// Message boxes of the Windows programs: MessageBoxW, modal to the owner
// window (or, without one, to every window of the calling thread).
#pragma once

#include "platform/message_box.h"

namespace platform {

// A sink for SetMessageBoxSink that shows the box with MessageBoxW.
// `owner_window` is the HWND the box belongs to, or null.
MessageBoxSink WindowsMessageBoxSink(void* owner_window = nullptr);

}  // namespace platform
