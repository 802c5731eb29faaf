// Diagnostic sink every USB device object derives from. Texts at or above
// the object's threshold are shown in a modal message box (platform layer);
// every text received is also written to standard error, whatever the
// threshold, so the reason a device was refused can be seen without boxes,
// unless the program switched that copy off (the command line does, but
// for --verbose).
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "usb/kv_export.h"

// Message levels. Only the numeric values and their order against the
// threshold matter; levels above these may be passed as plain numbers.
enum DebugVerbosity : int32_t {
  DebugLevelLife = 0,     // creation and destruction of an object
  DebugLevelFailure = 3,  // failure to open the driver
};

class KVUSB_API DebugLogger {
 public:
  static constexpr int32_t kDefaultThreshold = 5;
  // ShowLastError behaves like a message of this level.
  static constexpr int32_t kLastErrorLevel = 3;

  DebugLogger() = default;
  virtual ~DebugLogger();

  // Shows `text` in a box captioned "Info " + name when level >= threshold.
  void ShowMessage(const UnicodeString& text, DebugVerbosity level);
  // Shows the calling thread's last-error text in a box captioned
  // "GetLastError" when threshold <= 3. Call it directly after the failed
  // platform call, before anything can change the last error. `text` (the
  // caller's failure text, may be null) is not shown; it only goes to the
  // standard-error mirror.
  void ShowLastError(const char* text);

  // Whether texts are copied to standard error (on until switched off);
  // for the whole process, any thread.
  static void SetMirrorToStandardError(bool on);
  static bool MirrorsToStandardError();

  int32_t threshold = kDefaultThreshold;  // lowest level that is shown
  UnicodeString name;                     // shown in captions

 protected:
  // Writes a detail line (name first) to standard error only; never shown.
  void LogDetail(const AnsiString& text) const;
};
