// Modal message boxes. Where they go is set by the program: a real dialog in
// the window program, a record in tests and scenarios. Without a sink the
// text goes to standard error.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/types.h"

namespace platform {

constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;

using MessageBoxSink = std::function<int(const UnicodeString& text,
                                         const UnicodeString& caption,
                                         uint32_t style)>;

// Shows a modal box (blocks until closed). Returns the button pressed.
int MessageBox(const UnicodeString& text, const UnicodeString& caption,
               uint32_t style);
// Installs the sink (empty restores the standard-error default).
void SetMessageBoxSink(MessageBoxSink sink);

}  // namespace platform
