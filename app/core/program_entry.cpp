/*
 * Runs a program's steps under a catch-all and turns what escapes into one modal error box.
 */
#include "app/core/program_entry.h"

#include "platform/message_box.h"
#include "platform/strings.h"

void ShowException(const std::string& title, std::exception_ptr exception) {
  std::string message;
  try {
    // An exception_ptr gives no access to its object; rethrowing it lets the handlers below sort
    // it by type.
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    // Not of the exception class the display knows: shown with an empty
    // message.
  }
  platform::MessageBox(platform::Widen(message), platform::Widen(title),
                       platform::MB_OK | kIconError);
}

int RunGuardedEntry(const std::string& title, const std::function<void()>& steps) {
  try {
    steps();
  } catch (...) {
    ShowException(title, std::current_exception());
  }
  return 0;
}
