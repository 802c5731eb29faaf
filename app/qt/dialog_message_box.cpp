// The window programs' message boxes: modal Qt dialogs. Declared in
// app/core/program_entry.h beside the entry's guard; defined here because only
// the Qt window library may name Qt.
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>

#include "app/core/program_entry.h"
#include "platform/message_box.h"
#include "platform/strings.h"

namespace {

QString ToQString(const UnicodeString& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void InstallDialogMessageBoxSink() {
  platform::SetMessageBoxSink([](const UnicodeString& text, const UnicodeString& caption,
                                 uint32_t style) -> int {
    if (QApplication::instance() == nullptr) {
      std::fprintf(stderr, "[%s] %s\n", platform::Narrow(caption).c_str(),
                   platform::Narrow(text).c_str());
      return platform::IDOK;
    }
    const QMessageBox::Icon icon = (style & kIconError) != 0 ? QMessageBox::Critical
                                   : (style & platform::MB_ICONINFORMATION) != 0
                                       ? QMessageBox::Information
                                       : QMessageBox::NoIcon;
    QMessageBox box(icon, ToQString(caption), ToQString(text), QMessageBox::Ok);
    box.exec();
    return platform::IDOK;
  });
}
