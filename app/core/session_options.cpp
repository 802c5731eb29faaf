/*
 * Strips two options and their files out of an argument list in place, so that a later parser sees
 * only the rest. One scan offers each position to both option names and stops at the first
 * problem. The rules on which options may appear are checked only after a scan without problems.
 */
#include "app/core/session_options.h"

#include "app/core/language.h"

namespace {

// Takes `--name FILE` or `--name=FILE` at `*i`; false when the argument is
// not this option. `*error` is set when it is, but malformed.
bool TakeOne(std::vector<std::string>* arguments, std::size_t i, const std::string& name,
             std::string* value, std::string* error) {
  std::string& argument = (*arguments)[i];
  const std::string option = "--" + name;
  std::string file;
  std::size_t taken = 1;
  if (argument == option) {
    // The following argument is taken whatever it looks like: `--record --replay` records to a
    // file named "--replay".
    if (i + 1 >= arguments->size() || (*arguments)[i + 1].empty()) {
      *error = TrF("%s braucht eine Datei", {option});
      return true;
    }
    file = (*arguments)[i + 1];
    taken = 2;
  } else if (argument.rfind(option + "=", 0) == 0) {
    file = argument.substr(option.size() + 1);
    if (file.empty()) {
      *error = TrF("%s braucht eine Datei", {option});
      return true;
    }
  } else {
    return false;
  }
  // A filled value marks a repeat, because an empty file name has already been refused above.
  if (!value->empty()) {
    *error = TrF("%s ist zweimal angegeben", {option});
    return true;
  }
  *value = file;
  arguments->erase(arguments->begin() + static_cast<std::ptrdiff_t>(i),
                   arguments->begin() + static_cast<std::ptrdiff_t>(i + taken));
  return true;
}

}  // namespace

bool TakeSessionOptions(std::vector<std::string>* arguments, bool replay_allowed,
                        SessionOptions* options, std::string* error) {
  std::string problem;
  for (std::size_t i = 0; i < arguments->size() && problem.empty();) {
    // No step forward after a take: the erase moved the next argument to index i.
    if (TakeOne(arguments, i, "record", &options->record, &problem)) continue;
    if (TakeOne(arguments, i, "replay", &options->replay, &problem)) continue;
    ++i;
  }
  if (problem.empty() && !options->replay.empty() && !replay_allowed) {
    problem = Tr("--replay ist nicht für echte Geräte: eine Sitzung mit kvr7-sim --replay DATEI "
                 "abspielen");
  }
  if (problem.empty() && !options->replay.empty() && !options->record.empty()) {
    problem = Tr("--record und --replay gehen nicht zusammen");
  }
  if (problem.empty()) return true;
  *error = problem;
  return false;
}
