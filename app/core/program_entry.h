// The program entry's exception guard, shared by kvr7-update, kvr7-sim and
// the scenario runner: runs the entry's steps (initialise the application,
// create the main window, run the loop); an exception that escapes them is
// shown with the application's exception display, a message box captioned
// with the program's title. An exception that is not a std::exception is
// shown with an empty message. The entry returns 0 in every case.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

// Style bit of an error box (the platform's MB_ICONERROR).
constexpr uint32_t kIconError = 0x10;

int RunGuardedEntry(const std::string& title, const std::function<void()>& steps);

// The exception display: one box, caption `title`, text the message.
void ShowException(const std::string& title, std::exception_ptr exception);

// Message boxes of the window programs: a modal QMessageBox (standard error
// while no QApplication exists). Part of the Qt window library (kvapp).
void InstallDialogMessageBoxSink();
