// The session options every program takes, read from the arguments before
// the program's own parser sees them (toolkit-free, so every entry shares
// it):
//
//   --record FILE   writes what passes through the platform backend to FILE
//                   (a session recording), for the window and every command
//   --replay FILE   plays FILE back instead of a bus (kvr7-sim only)
//
// Both also take the form --record=FILE.
#pragma once

#include <string>
#include <vector>

struct SessionOptions {
  std::string record;  // UTF-8 path; empty: no recording
  std::string replay;  // UTF-8 path; empty: no replay
};

// Takes the session options out of `arguments` (without the program's
// name), leaving the others in order. False, with one line in `*error`,
// for an option without its file, one given twice, --replay where
// `replay_allowed` is false (a program on real devices never replays), or
// both together.
bool TakeSessionOptions(std::vector<std::string>* arguments, bool replay_allowed,
                        SessionOptions* options, std::string* error);
