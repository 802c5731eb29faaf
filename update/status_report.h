// The update engine's status channel: how the update procedures write their
// progress into the main window's log. Unit-level state, one set per
// process, shared by every update device object; both callbacks start unset.
//
// Texts are narrow (system code page, UTF-8 here) and widened before they
// reach the receiver. Everything runs on the UI thread; the callbacks are
// called synchronously and may touch the window directly.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "usb/bound_method.h"
#include "usb/kv_export.h"

// A receiver's method taking the tag given to SetStatusCallbacks and the text.
using StatusCallback = BoundMethod<int32_t /*tag*/, const UnicodeString& /*text*/>;

// Replaces both callbacks and the tag. An unset callback switches its kind
// of report off.
KVUSB_API void SetStatusCallbacks(StatusCallback line, StatusCallback append, int32_t tag);

// A new log line. Does nothing while the line callback is unset; a null
// text counts as empty.
KVUSB_API void ReportLine(const char* text);
// Text added to the log's last line (the receiver decides what that means
// for an empty log). Does nothing while the append callback is unset.
KVUSB_API void ReportAppend(const char* text);
