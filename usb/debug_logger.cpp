/*
 * Copies each diagnostic text to standard error while a process-wide switch is on, and shows some
 * of them in a modal box too. The copy is written before the threshold is compared, so a text that
 * gets no box still reaches standard error. Threshold and name belong to each object; the switch
 * is shared by all.
 */
#include "usb/debug_logger.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/last_error.h"
#include "platform/message_box.h"
#include "platform/strings.h"

namespace {

const char16_t kInfoCaptionPrefix[] = u"Info ";
const char16_t kLastErrorCaption[] = u"GetLastError";

// Relaxed order is enough: the flag stands alone and publishes no other data between threads.
std::atomic<bool> g_mirror{true};

// One line per text so the mirror stays readable when several objects log.
void MirrorToStandardError(const std::string& line) {
  if (!g_mirror.load(std::memory_order_relaxed)) return;
  // Text and newline go out in one fwrite, so another thread's output can't land between them.
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

DebugLogger::~DebugLogger() = default;

void DebugLogger::SetMirrorToStandardError(bool on) {
  g_mirror.store(on, std::memory_order_relaxed);
}

bool DebugLogger::MirrorsToStandardError() { return g_mirror.load(std::memory_order_relaxed); }

void DebugLogger::ShowMessage(const UnicodeString& text, DebugVerbosity level) {
  const UnicodeString caption = kInfoCaptionPrefix + name;
  MirrorToStandardError(platform::Narrow(caption) + ": " + platform::Narrow(text));
  // With the default threshold of 5, DebugLevelFailure (3) stops here.
  if (level < threshold) return;
  platform::MessageBox(text, caption, platform::MB_OK);
}

void DebugLogger::ShowLastError(const char* text) {
  // Read the last error before anything else can change it.
  const uint32_t code = platform::GetLastError();
  const std::string error_text = platform::LastErrorText();
  MirrorToStandardError(platform::Narrow(kLastErrorCaption) + " (" + platform::Narrow(name) +
                        "): " + (text != nullptr ? std::string(text) + " " : std::string()) +
                        error_text + " [" + std::to_string(code) + "]");
  // No box at the default, since 5 > 3; a threshold of 3 still gives one.
  if (threshold > kLastErrorLevel) return;
  platform::MessageBox(platform::Widen(error_text), kLastErrorCaption,
                       platform::MB_ICONINFORMATION | platform::MB_OK);
}

void DebugLogger::LogDetail(const AnsiString& text) const {
  MirrorToStandardError(platform::Narrow(kInfoCaptionPrefix + name) + ": " + text);
}
