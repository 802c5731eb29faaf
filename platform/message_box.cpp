/*
 * Hands a message box to the sink installed at that moment, or prints it to standard error and
 * answers IDOK when there is none.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <mutex>

#include "platform/strings.h"

namespace platform {

namespace {

std::mutex g_mutex;
MessageBoxSink g_sink;

}  // namespace

int MessageBox(const UnicodeString& text, const UnicodeString& caption,
               uint32_t style) {
  MessageBoxSink sink;
  {
    // The sink is copied under the lock but called outside it, so an open box does not block
    // SetMessageBoxSink.
    std::lock_guard<std::mutex> lock(g_mutex);
    sink = g_sink;
  }
  if (sink) return sink(text, caption, style);
  std::fprintf(stderr, "[%s] %s\n", Narrow(caption).c_str(), Narrow(text).c_str());
  return IDOK;
}

void SetMessageBoxSink(MessageBoxSink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace platform
