/*
 * Turns an exception that escapes the entry's steps into a message box, and supplies the Qt sink
 * that draws such boxes. The two halves meet only in the platform's message-box layer, so the sink
 * must be installed before an error can appear as a dialog.
 */
#include "app/program_entry.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>

#include "platform/message_box.h"
#include "platform/strings.h"

namespace {

// Style bit of an error box (the platform's MB_ICONERROR).
constexpr uint32_t kIconError = 0x10;

QString ToQString(const UnicodeString& text) {
  // The explicit length keeps embedded nulls from cutting the text short.
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void ShowException(const std::string& title, std::exception_ptr exception) {
  std::string message;
  try {
    // Rethrowing gives access to the type behind the pointer; `exception` must not be null.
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

void InstallDialogMessageBoxSink() {
  platform::SetMessageBoxSink([](const UnicodeString& text, const UnicodeString& caption,
                                 uint32_t style) -> int {
    // QMessageBox needs a QApplication, so earlier messages go to standard error and count as
    // confirmed.
    if (QApplication::instance() == nullptr) {
      std::fprintf(stderr, "[%s] %s\n", platform::Narrow(caption).c_str(),
                   platform::Narrow(text).c_str());
      return platform::IDOK;
    }
    // The error bit wins when both are set.
    const QMessageBox::Icon icon = (style & kIconError) != 0 ? QMessageBox::Critical
                                   : (style & platform::MB_ICONINFORMATION) != 0
                                       ? QMessageBox::Information
                                       : QMessageBox::NoIcon;
    QMessageBox box(icon, ToQString(caption), ToQString(text), QMessageBox::Ok);
    // Blocks in a nested event loop until the box is closed.
    box.exec();
    return platform::IDOK;
  });
}
