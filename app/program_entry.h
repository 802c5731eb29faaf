// The program entry's exception guard, shared by kvr7-update and kvr7-sim:
// runs the entry's steps (initialise the application, create the main
// window, run the loop); an exception that escapes them is shown with the
// application's exception display, a message box captioned with the
// program's title. An exception that is not a std::exception is shown with
// an empty message. The entry returns 0 in every case.
#pragma once

#include <exception>
#include <functional>
#include <string>

int RunGuardedEntry(const std::string& title, const std::function<void()>& steps);

// The exception display: one box, caption `title`, text the message.
void ShowException(const std::string& title, std::exception_ptr exception);

// Message boxes of the window programs: a modal QMessageBox (standard error
// while no QApplication exists).
void InstallDialogMessageBoxSink();
