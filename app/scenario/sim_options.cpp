/*
 * Turns kvr7-sim's arguments into SimOptions in passes: ReadSimCommandLine takes the language out
 * first, then ParseSimOptions takes out the session options, reads the rest one by one and finally
 * checks which options go together. The same SimOptionSet steers the parser and the usage text, so
 * an option a build lacks is refused as unknown and left out of the help. Parsing errors come back
 * as one line of text, and ReadSimCommandLine does the printing.
 */
#include "app/scenario/sim_options.h"

#include <cstdio>
#include <optional>

#include "app/core/language.h"

namespace {

// The value of option `name` at `arguments[*i]` ("--name VALUE" or
// "--name=VALUE"), advancing `*i` past it; nullopt when the argument is not
// the option. An empty or missing value is an error.
std::optional<std::string> ValueOption(const std::vector<std::string>& arguments, size_t* i,
                                       const std::string& name, bool* missing) {
  const std::string& argument = arguments[*i];
  std::string value;
  if (argument == name) {
    // With the name as the last argument there is no value; the result is still set, so the caller
    // takes this option's branch and reports the value as missing.
    if (*i + 1 == arguments.size()) {
      *missing = true;
      return std::string();
    }
    // *i is left on the value and the caller's loop steps past it: for --scenario a.json at 0 and
    // 1, it becomes 1 here and 2 in the loop. The value is taken as it stands, even when it starts
    // with a dash.
    value = arguments[++*i];
  } else if (argument.rfind(name + "=", 0) == 0) {
    // For --scenario=a.json the name has 10 characters, so the value starts at index 11. Requiring
    // the equals sign keeps --scenarios from matching.
    value = argument.substr(name.size() + 1);
  } else {
    return std::nullopt;
  }
  *missing = value.empty();
  return value;
}

}  // namespace

bool ParseSimOptions(const std::vector<std::string>& given, SimOptions* options,
                     std::string* error, SimOptionSet set) {
  // Filled locally and copied out at the end, so *options is untouched when parsing fails.
  SimOptions parsed;
  // The session options are taken out first, wherever they stand.
  std::vector<std::string> arguments = given;
  if (set.session &&
      !TakeSessionOptions(&arguments, /*replay_allowed=*/true, &parsed.session, error)) {
    return false;
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool missing = false;
    std::string* target = nullptr;
    std::string name;
    std::optional<std::string> value;
    // The assignment is the test: nullopt means another option, while an empty value still enters
    // the branch. An option given twice keeps its last value.
    if ((value = ValueOption(arguments, &i, "--scenario", &missing))) {
      target = &parsed.scenario;
      name = "--scenario";
    } else if (set.command && (value = ValueOption(arguments, &i, "--command", &missing))) {
      target = &parsed.command;
      name = "--command";
      parsed.has_command = true;
    } else if (set.command && (value = ValueOption(arguments, &i, "--history", &missing))) {
      target = &parsed.history;
      name = "--history";
    } else if (set.screenshot && (value = ValueOption(arguments, &i, "--screenshot", &missing))) {
      target = &parsed.screenshot;
      name = "--screenshot";
    }
    if (target != nullptr) {
      if (missing) {
        *error = TrF("Nach '%s' fehlt der Wert.", {name});
        return false;
      }
      *target = *value;
    } else if (argument == "--trace") {
      parsed.trace = true;
    } else if (set.native_backend && argument == "--native-backend") {
      parsed.native_backend = true;
    } else if (argument == "--demo") {
      parsed.demo = true;
    } else if (argument == "--help" || argument == "-h" || argument == "-?" ||
               argument == "/?") {
      parsed.help = true;
    } else if (!argument.empty() && argument[0] == '-') {
      *error = TrF("Unbekannte Option '%s'.", {argument});
      return false;
    } else {
      *error = TrF("Unerwartetes Argument '%s'.", {argument});
      return false;
    }
  }
  const bool replaying = !parsed.session.replay.empty();
  // A recorded session takes the place of the bus, so options that choose a scenario, trace it or
  // picture the window are refused beside it; --command and --history remain allowed.
  if (replaying && (!parsed.scenario.empty() || parsed.demo || parsed.trace ||
                    !parsed.screenshot.empty())) {
    *error = set.command ? Tr("--replay läuft allein, oder mit --command und --history")
                         : Tr("--replay läuft allein");
    return false;
  }
  // --demo does not count as a scenario here: --demo with --command is refused.
  if (parsed.has_command && parsed.scenario.empty() && !replaying) {
    *error = set.session ? Tr("--command braucht --scenario DATEI oder --replay DATEI")
                         : Tr("--command braucht --scenario DATEI");
    return false;
  }
  *options = parsed;
  return true;
}

std::string SimUsage(SimOptionSet set) {
  std::string usage =
      Tr("Aufruf: kvr7-sim [Optionen]\n"
         "Der KVR7-Firmware-Updater an einem simulierten USB-Bus.\n"
         "\n"
         "Optionen:\n"
         "  --scenario DATEI Das Szenario DATEI auf virtueller Zeit ausführen.\n"
         "  --demo           Das eingebaute Szenario ausführen: prüfen, aktualisieren,\n"
         "                   abziehen.\n"
         "  --trace          Die geräteseitige Spur jedes Schritts ausgeben.\n");
  if (set.native_backend)
    usage += Tr("  --native-backend Die simulierten Geräte über das Windows-Backend auf\n"
                "                   emulierten Systemaufrufen erreichen.\n");
  if (set.screenshot)
    usage += Tr("  --screenshot DATEI\n"
                "                   Ein Bild des Fensters nach seiner ersten Prüfung in DATEI\n"
                "                   speichern und enden.\n");
  if (set.command)
    usage += Tr("  --command ARGS   Das kvr7-update-Kommando ARGS (z. B. \"watch --json\") am\n"
                "                   Szenario ausführen.\n"
                "  --history DATEI  Mit --command: die Historiendatei, die das Kommando führt\n"
                "                   und zeigt.\n");
  if (set.session) {
    // The wording for --replay depends on set.command too, since it mentions --command just where
    // that option exists.
    usage += set.command
                 ? Tr("  --record DATEI   Auch die Sitzung (jeden Aufruf über das Backend) in\n"
                      "                   DATEI schreiben.\n"
                      "  --replay DATEI   Die aufgezeichnete Sitzung DATEI abspielen (mit\n"
                      "                   --command: dieses Kommando).\n")
                 : Tr("  --record DATEI   Auch die Sitzung (jeden Aufruf über das Backend) in\n"
                      "                   DATEI schreiben.\n"
                      "  --replay DATEI   Die aufgezeichnete Sitzung DATEI abspielen.\n");
  }
  usage += Tr("  --language de|en Die Sprache: de (Deutsch) oder en (Englisch). Szenarien\n"
              "                   und Wiedergaben sprechen sonst Deutsch, das Fenster und\n"
              "                   die Kommandos die Sprache des Gebietsschemas.\n"
              "  -h, --help       Diese Hilfe ausgeben.\n");
  return usage;
}

std::optional<int> ReadSimCommandLine(const std::vector<std::string>& arguments,
                                      SimOptionSet set, SimOptions* options) {
  std::string error;
  // A copy, since the language option is removed from it before the other options are parsed.
  std::vector<std::string> rest = arguments;
  std::optional<Language> language;
  if (!TakeLanguageOption(&rest, &language, &error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), SimUsage(set).c_str());
    return kSimUsageStatus;
  }
  // Chosen before ParseSimOptions builds its messages; without the option the language in effect
  // is left alone.
  if (language) SetLanguage(*language);
  if (!ParseSimOptions(rest, options, &error, set)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), SimUsage(set).c_str());
    return kSimUsageStatus;
  }
  // Set after the parse, because ParseSimOptions overwrites *options as a whole and its own copy
  // has no language.
  options->language = language;
  if (options->help) {
    std::fputs(SimUsage(set).c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}
