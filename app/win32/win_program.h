// What every Windows program entry of the updater needs before it starts:
// its arguments in UTF-8 and standard streams that pass bytes unchanged.
#pragma once

#include <string>
#include <vector>

// The command line's arguments after the program's name, converted from
// the system's UTF-16 command line to UTF-8 (the process's narrow argv is
// in the ANSI code page, which cannot hold every name).
std::vector<std::string> Utf8Arguments();

// Standard output and standard error in binary mode: the reports are UTF-8
// with "\n" line ends and must reach a pipe or a file byte for byte, as on
// Linux. A console is switched to UTF-8 so it shows them.
void UseBinaryStandardStreams();

// Reads the file at the UTF-8 `path` whole. False when it cannot be read.
bool ReadFileUtf8Path(const std::string& path, std::string* contents);
