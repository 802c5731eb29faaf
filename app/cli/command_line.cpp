/*
 * Turns the arguments into an exit status, or into nothing, which tells the caller to open the
 * window. RunCommandLine takes the language option out and sets the language first, because Parser
 * translates its texts while it is constructed. ParseAndRun then builds the Parser, lets CLI11
 * write the options into its CommandRequest, refuses combinations that cannot run and hands the
 * request to RunCommand. A status coming back from there passes through CheckedOutput, which can
 * turn a success into a failure when standard output did not take the text. The streams come from
 * the CommandEnvironment, so nothing here writes to std::cout or std::cerr directly.
 */
#include "app/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/carried_release.h"
#include "app/cli/command_runner.h"
#include "app/core/environment.h"
#include "app/core/language.h"
#include "usb/debug_logger.h"

// A const at namespace scope is local to its file by default; the extern declarations in the
// header included above make these visible to other files.
const char* const kCarriedFirmwareVersion = carried::kVersionText;
const char* const kCarriedFirmwareDate = carried::kDateText;
// Stored untranslated: the run's language is not chosen yet when this is initialized, so each
// place that prints it calls Tr().
const char* const kMoreInformation = N_("Mit --help gibt es mehr Informationen.");

namespace {

// Also the name given to CLI11, so its error messages and the ones written by hand here begin
// alike.
const char* const kProgramName = "kvr7-update";
// The environment variable that asks for the USB layer's diagnostics.
const char* const kVerboseVariable = "KVR7_VERBOSE";
// The program's own version, from the build (the project's version).
const char* const kProgramVersion = KVR7_UPDATE_VERSION;

// Exit statuses as --help and the man page list them. A new status is added
// here and to exit_status together.
const char* const kExitStatusText = N_(
    "  0   Erfolg: aktualisiert, oder kein Update nötig (check: auch ein Gerät,\n"
    "      für das das Update geeignet ist; list: Geräte gefunden)\n"
    "  1   fehlgeschlagen: das Update ist fehlgeschlagen, das Gerät hat nicht\n"
    "      geantwortet, oder die Suche nach Geräten ist fehlgeschlagen\n"
    "  2   kein Gerät, oder mehrere Geräte (genau eines anschließen)\n"
    "  3   ungeeignete Platine, oder kein Kalvoro R7/R7M\n"
    "  4   nicht aktualisiert: bei der Frage abgelehnt, oder unterbrochen, bevor\n"
    "      es begann\n"
    "  64  Aufruffehler: eine unbekannte Option, ein unbekanntes Argument oder\n"
    "      Kommando; update ohne --yes, wenn die Standardeingabe kein Terminal ist\n");

// How the statuses read for a script written for fwupdmgr or dfu-util, one
// line per status (the man page makes a table of them).
const char* const kOtherToolsText = N_(
    "  0   fwupdmgr 0 (Erfolg); auch ein Gerät, das kein Update braucht, wo\n"
    "      fwupdmgr mit 2 (nichts zu tun) endet\n"
    "  1   fwupdmgr 1 (Fehler)\n"
    "  2   fwupdmgr 3 (nicht gefunden): kein Gerät oder mehrere; nie \"nichts zu\n"
    "      tun\"\n"
    "  3   fwupdmgr 1 (Fehler)\n"
    "  4   fwupdmgr 1 (Fehler)\n"
    "  64  fwupdmgr 1 (Fehler); dfu-util 64 (EX_USAGE), dasselbe\n"
    "  dfu-util endet mit 0 bei Erfolg, mit 64 (EX_USAGE) bei einem Aufruffehler\n"
    "  und sonst mit einem anderen Status aus <sysexits.h>, 74 (EX_IOERR) für ein\n"
    "  fehlendes Gerät oder eine fehlgeschlagene Übertragung: wo dieses Programm\n"
    "  mit 1, 2, 3 oder 4 endet.\n");

// The %s places are filled in list order, version before date; a translation has to keep that
// order.
std::string Description() {
  return TrF("Bringt die Firmware eines Kalvoro R7 oder R7M auf den Stand %s vom %s.\n"
             "Ohne Argumente öffnet es das Fenster des Updaters; genau ein Gerät "
             "anschließen.\n"
             "Mit einem Kommando arbeitet es ohne Fenster, mit derselben Prüfung und "
             "demselben Update.\n",
             {kCarriedFirmwareVersion, kCarriedFirmwareDate});
}

// First line "name version", as help2man reads it; then the firmware the
// program carries.
std::string VersionText() {
  // The first line stays outside TrF so that it reads the same in both languages; only the
  // firmware line is translated.
  return std::string(kProgramName) + " " + kProgramVersion + "\n" +
         TrF("Enthält Firmware %s vom %s für Kalvoro R7/R7M.",
             {kCarriedFirmwareVersion, kCarriedFirmwareDate});
}

// Runs inside Parser's constructor, so the language has to be set before a Parser is made; a later
// SetLanguage does not change the finished text.
std::string Footer() {
  std::string footer = Tr(
      "Ausgabe:\n"
      "  check, update und watch geben die Protokollzeilen des Fensters aus, jede,\n"
      "  sobald sie vollständig ist. Auf einem Terminal erscheint der Fortschritt\n"
      "  des Updates auf der Standardfehlerausgabe. Mit --json ist jedes Ereignis\n"
      "  ein JSON-Objekt pro Zeile auf der Standardausgabe (\"time\" und \"event\"\n"
      "  zuerst): device, log, step, progress, check, update, summary und zuletzt\n"
      "  result mit dem Exit-Status.\n"
      "  update und watch beenden jedes Gerät mit einer Ergebniszeile: laufende\n"
      "  Nummer, Ortszeit, Port, Seriennummer (\"-\", wenn das System keine kennt),\n"
      "  Firmware vorher -> nachher, und aktualisiert, nicht nötig, ungeeignet,\n"
      "  fremd oder fehlgeschlagen mit dem Grund (ein \"device_result\"-Ereignis mit\n"
      "  --json; ein Eintrag der Historie). --quiet gibt nur diese Zeilen aus, --log\n"
      "  auch die Protokollzeilen.\n"
      "\n"
      "Sprache:\n"
      "  Deutsch oder Englisch, nach dem Gebietsschema (LC_ALL, LC_MESSAGES, LANG;\n"
      "  C, POSIX oder de...: Deutsch, eine andere Sprache: Englisch), oder wie\n"
      "  --language de|en es sagt. JSON-Schlüssel und Ergebnis-Token bleiben gleich.\n"
      "\n"
      "Ein Gerät wählen:\n"
      "  --port P und --serial S beschränken list, check, update und watch auf das\n"
      "  Gerät an Port P (wie list ihn ausgibt, oder sein Pfad) oder mit der\n"
      "  Seriennummer S; die anderen bleiben unberührt, so können zwei Prozesse\n"
      "  update --yes --port zwei Geräte zugleich aktualisieren. Ein Gerät, dessen\n"
      "  Seriennummer das System nicht kennt, wird nur an seinem Port erkannt.\n"
      "\n"
      "Historie:\n"
      "  Jede Prüfung eines Geräts und jedes Update, aus dem Fenster oder von der\n"
      "  Kommandozeile, wird an $XDG_STATE_HOME/kvr7-update/history.jsonl angehängt\n"
      "  (~/.local/state/kvr7-update/history.jsonl, wenn XDG_STATE_HOME nicht\n"
      "  gesetzt ist), ein JSON-Objekt pro Zeile. Lässt sie sich nicht schreiben,\n"
      "  geht das Update weiter, und eine Warnung geht auf die Standardfehlerausgabe.\n"
      "  Ab 4 MiB wird sie nach history.jsonl.1 verschoben (die vorige ersetzend),\n"
      "  und eine neue Datei wird begonnen.\n"
      "\n"
      "Diagnose:\n"
      "  Die Diagnose der USB-Schicht geht nur mit --verbose oder mit KVR7_VERBOSE=1\n"
      "  in der Umgebung auf die Standardfehlerausgabe. Eine fehlgeschlagene Prüfung\n"
      "  oder ein fehlgeschlagenes Update gibt dort seinen Grund aus (mit --json\n"
      "  auch ein failure-Ereignis).\n"
      "\n"
      "Eine Sitzung aufzeichnen:\n"
      "  --record DATEI, vor oder nach dem Kommando (oder allein, für das Fenster),\n"
      "  schreibt zusätzlich jede Anfrage an das Gerät und jede Antwort in DATEI,\n"
      "  ein JSON-Objekt pro Zeile, für einen Fehlerbericht. Es ändert nichts an dem,\n"
      "  was das Programm tut; lässt sich DATEI nicht schreiben, sagt es eine\n"
      "  Warnung.\n"
      "\n");
  // The two status tables are constants marked with N_ and are translated here; their headings are
  // separate texts, so a table can change without touching its heading.
  footer += Tr("Exit-Status:\n");
  footer += Tr(kExitStatusText);
  footer += "\n";
  footer += Tr("Exit-Status neben fwupdmgr und dfu-util:\n");
  footer += Tr(kOtherToolsText);
  footer += "\n";
  footer += Tr(
      "Gerätezugriff:\n"
      "  Das Gerät wird über udev gefunden und über libusb geöffnet; beide brauchen\n"
      "  die udev-Regeldatei 70-kvr7.rules, die dem Benutzer am Platz den Zugriff\n"
      "  gibt.");
  return footer;
}

// Used twice: SinceValidator returns it as its message, and ParseErrorText compares against it to
// let that message through. Both have to go through Tr() on this same constant, or the comparison
// fails and the hint is replaced by the general text.
const char* const kSinceExpected =
    N_("erwartet ein Datum 2025-01-15 oder eine Zeit 2025-01-15T10:00:00Z");

// CLI11's message for a command line it does not understand, in German
// where the run speaks German (CLI11 writes English). Each keeps what it
// names: the arguments not expected, the option without or with a wrong
// value.
std::string ParseErrorText(const CLI::Error& e) {
  // CLI11 puts what it names before or after the first ": ", so the text is split there once and
  // each error type picks the half it needs. A type not handled below keeps CLI11's wording.
  const std::string text = e.what();
  if (CurrentLanguage() == Language::kEnglish) return text;
  const size_t colon = text.find(": ");
  const std::string before = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string after = colon == std::string::npos ? std::string() : text.substr(colon + 2);
  // The unexpected arguments stand after the colon: "The following argument was not expected: foo"
  // becomes "nicht erwartet: foo".
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    return "nicht erwartet: " + after;
  }
  // Here the option stands before the colon, so "--port: 1 required TEXT missing" becomes "--port:
  // der Wert fehlt".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    return before + ": der Wert fehlt";
  }
  // A wrong --since is a ValidationError too, but its text after the colon is already ours and
  // says which forms are accepted, so it falls through to the last return unchanged. A --limit of
  // 0 takes this branch and gives "--limit: ungültiger Wert".
  if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr && after != Tr(kSinceExpected)) {
    return before + ": ungültiger Wert";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    return "ungültiger Wert: " + text;
  }
  return text;
}

// The whole parser. Each command is a subcommand of `app` with its own
// options; --json is the main program's and may stand before or after the
// command. The window opens only when the parse selected no command.
struct Parser {
  // With a name given here CLI11 does not take one from argv[0], so messages and help do not
  // depend on how the program was started.
  CLI::App app{std::string(), kProgramName};
  // The options are bound to these fields by reference and parsing writes straight into them, so
  // the Parser has to stay where it is and outlive the use of the request.
  CommandRequest request;
  // The subcommands belong to `app`; these pointers are valid as long as it is and serve to ask
  // afterwards which one was parsed.
  CLI::App* list = nullptr;
  CLI::App* check = nullptr;
  CLI::App* update = nullptr;
  CLI::App* watch = nullptr;
  CLI::App* history = nullptr;
  // Exists because add_option needs a variable to bind to; nothing reads it.
  std::string language_shown;
  // The selection's options of every command that takes them.
  std::string port;
  std::string serial;
  // One entry for each command that Selection() was called for. TakeSelection asks them whether
  // the option was given, which the bound strings alone do not tell.
  std::vector<CLI::Option*> port_options;
  std::vector<CLI::Option*> serial_options;

  // The order matters in places: the labels and option defaults are set before the options and
  // commands that use them, and the commands are created before Selection and Quiet add options to
  // them.
  Parser() {
    app.description(Description());
    app.footer(Footer());
    LabelTheHelp();
    app.option_defaults()->group(Tr("Optionen"));
    // CLI11 adds a help flag of its own with an English text; this call replaces it.
    app.set_help_flag("-h,--help", Tr("Diese Hilfe ausgeben und beenden"));
    app.set_version_flag("--version", VersionText(),
                         Tr("Die Version des Programms und das enthaltene Firmware-Release "
                            "ausgeben"));
    app.add_flag("--json", request.json,
                 Tr("Für jedes Ereignis ein JSON-Objekt pro Zeile ausgeben, für Skripte"));
    app.add_flag("-v,--verbose", request.verbose,
                 Tr("Die Diagnose der USB-Schicht auf die Standardfehlerausgabe kopieren"));
    // Taken out of the arguments before this parser sees them (the
    // language of every text below is chosen by then); listed for --help.
    app.add_option("--language", language_shown,
                   Tr("Die Sprache der Ausgabe: de (Deutsch) oder en (Englisch); sonst "
                      "nach dem Gebietsschema"))
        ->type_name("de|en");
    // None is allowed because that means the window, and more than one is a usage error.
    // Selected() and the shared port and serial strings rely on there being at most one.
    app.require_subcommand(0, 1);
    // Called by app.exit() for a parse error, not for --help or --version. It gives two lines: the
    // name with the error, then the pointer to --help.
    app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
      return parser->get_name() + ": " + ParseErrorText(e) + "\n" + Tr(kMoreInformation) + "\n";
    });
    list = Command("list",
                   Tr("Jedes angesteckte Gerät der Familie auflisten: Pfad, Treiber, Produkt, "
                      "Firmware, Platine, Urteil"));
    check = Command("check", Tr("Das eine angeschlossene Gerät prüfen, wie es das Fenster tut"));
    update = Command("update", Tr("Das eine angeschlossene Gerät prüfen und aktualisieren; "
                                  "fragt vorher, außer mit --yes"));
    update->add_flag("-y,--yes", request.yes,
                     Tr("Die Firmware ohne Frage schreiben (nötig, wenn die Standardeingabe "
                        "kein Terminal ist)"));
    watch = Command("watch", Tr("Stapelbetrieb: jedes Gerät prüfen und aktualisieren, sobald "
                                "es angeschlossen wird; Strg+C beendet"));
    history = Command("history", Tr("Die Historie der Prüfungen und Updates ausgeben"));
    // history reads a file rather than devices, so it takes no selection. Only update and watch
    // get --quiet and --log; list and check refuse them as unknown options.
    for (CLI::App* command : {list, check, update, watch}) Selection(command);
    for (CLI::App* command : {update, watch}) Quiet(command);
    watch->add_option("--report", request.report,
                      Tr("Einen CSV-Bericht in diese Datei schreiben: eine Kopfzeile, dann "
                         "eine Zeile pro Gerät, nach jedem geschrieben"))
        ->type_name(Tr("DATEI"));
    history
        ->add_option("--since", request.since,
                     Tr("Nur die Einträge ab diesem UTC-Datum oder dieser Zeit (2025-01-15, "
                        "2025-01-15T10:00:00Z)"))
        ->type_name(Tr("DATUM"))
        ->check(SinceValidator());
    history->add_flag("--csv", request.csv,
                      Tr("Die Ergebnisse der Geräte als CSV-Zeilen ausgeben, wie watch "
                         "--report sie schreibt"));
    // The validator refuses 0 and negative numbers, so a limit given on the command line is at
    // least 1.
    history
        ->add_option("--limit", request.limit,
                     Tr("Nur die letzten N Einträge ausgeben, die ältesten zuerst"))
        ->check(CLI::PositiveNumber);
  }

  // The commands' options are bound to the same two strings. That works because at most one
  // command is parsed, so at most one of them writes. The option pointers are kept for
  // TakeSelection.
  void Selection(CLI::App* command) {
    port_options.push_back(
        command
            ->add_option("--port", port,
                         Tr("Nur das Gerät an diesem Port oder unter diesem Pfad, wie list "
                            "ihn ausgibt"))
            ->type_name("PORT"));
    serial_options.push_back(
        command->add_option("--serial", serial, Tr("Nur das Gerät mit dieser Seriennummer"))
            ->type_name(Tr("SERIENNUMMER")));
  }

  // --log is accepted without --quiet as well; the parser does not tie the two together.
  void Quiet(CLI::App* command) {
    command->add_flag("-q,--quiet", request.quiet,
                      Tr("Nur die Ergebniszeilen der Geräte ausgeben"));
    command->add_flag("--log", request.log, Tr("Mit --quiet: auch die Protokollzeilen ausgeben"));
  }

  // CLI11 takes an empty string from the function as "valid" and anything else as the error
  // message. The text comes in as a changeable reference, but it is only read, so request.since
  // receives what was typed.
  static CLI::Validator SinceValidator() {
    return CLI::Validator(
        [](std::string& text) {
          return IsSinceDate(text) ? std::string() : std::string(Tr(kSinceExpected));
        },
        Tr("DATUM"));
  }

  // YYYY-MM-DD, optionally followed by THH:MM, :SS, .fff and Z: the
  // beginning of a record's time, which compares as text.
  static bool IsSinceDate(const std::string& text) {
    // 'd' stands for a digit, any other character for itself. The full pattern has 23 characters,
    // and an accepted text matches a beginning of it.
    static const std::string kPattern = "dddd-dd-ddTdd:dd:dd.ddd";
    // A copy, so dropping the Z does not alter the caller's text.
    std::string shape = text;
    if (!shape.empty() && shape.back() == 'Z' && shape.size() > 10) shape.pop_back();
    // The upper bound also keeps the index into kPattern in range in the loop below.
    if (shape.size() < 10 || shape.size() > kPattern.size()) return false;
    const size_t length = shape.size();
    // Allows a stop only after a whole part: 10 characters for the date, 16 with minutes, 19 with
    // seconds, 21 to 23 with one to three decimals. "2025-01-15T10:00:00Z" has 20, loses its Z and
    // passes as 19; "2025-01-15T10" has 13 and is refused, as is a text of 20 that ends in the
    // bare point.
    if (length != 10 && length != 16 && length != 19 && length < 21) return false;
    for (size_t i = 0; i < length; ++i) {
      const bool digit = shape[i] >= '0' && shape[i] <= '9';
      if (kPattern[i] == 'd' ? !digit : shape[i] != kPattern[i]) return false;
    }
    return true;
  }

  // Has to run after the parse, since count() is 0 until then. An option that was not given leaves
  // its field of the selection untouched, so "no port asked for" stays distinct from a port that
  // was typed.
  void TakeSelection() {
    for (CLI::Option* option : port_options) {
      if (option->count() > 0) request.selection.port = port;
    }
    for (CLI::Option* option : serial_options) {
      if (option->count() > 0) request.selection.serial = serial;
    }
  }

  // CLI11's own words in the help, in the run's language.
  void LabelTheHelp() {
    // The left column has to match CLI11's own words exactly, as they are the keys it looks labels
    // up by. The table is static and filled once, so it holds untranslated texts; Tr() runs in the
    // loop for each Parser and follows the language of that run.
    static const char* const kLabels[][2] = {
        {"Usage", N_("Aufruf")},          {"OPTIONS", N_("OPTIONEN")},
        {"SUBCOMMAND", N_("KOMMANDO")},   {"SUBCOMMANDS", N_("KOMMANDOS")},
        {"Options", N_("Optionen")},      {"Subcommands", N_("Kommandos")},
        {"Positionals", N_("Argumente")}, {"REQUIRED", N_("NÖTIG")},
        {"Excludes", N_("Schließt aus")}, {"Needs", N_("Braucht")},
        {"TEXT", N_("TEXT")},             {"UINT", N_("ZAHL")},
    };
    // A shared pointer: Command() gives the same formatter to the subcommands, so labels set here
    // appear in their help too.
    const auto formatter = app.get_formatter();
    for (const auto& [key, text] : kLabels) formatter->label(key, Tr(text));
  }

  // Creates a subcommand that looks and behaves like the main program: same groups, help text and
  // formatter. The caller adds the command's own options to the pointer returned, which `app`
  // owns.
  CLI::App* Command(const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    // --json given after the command belongs to the main program.
    command->fallthrough();
    command->group(Tr("Kommandos"));
    // Defaults apply to options added afterwards, so this comes before the help flag and before
    // the caller's options.
    command->option_defaults()->group(Tr("Optionen"));
    command->set_help_flag("-h,--help", Tr("Diese Hilfe ausgeben und beenden"));
    command->formatter(app.get_formatter());
    return command;
  }

  // The command the parse selected; false when none (the window).
  bool Selected() {
    // Call it once after a parse that did not throw. At most one command can have been parsed, so
    // the order of the tests does not matter.
    if (list->parsed()) {
      request.command = CommandRequest::Command::kList;
    } else if (check->parsed()) {
      request.command = CommandRequest::Command::kCheck;
    } else if (update->parsed()) {
      request.command = CommandRequest::Command::kUpdate;
    } else if (watch->parsed()) {
      request.command = CommandRequest::Command::kWatch;
    } else if (history->parsed()) {
      request.command = CommandRequest::Command::kHistory;
    } else {
      // request.command keeps its initial value here and names nothing that was asked for;
      // ParseAndRun returns before using it.
      return false;
    }
    TakeSelection();
    return true;
  }
};

}  // namespace

namespace {

// Whether KVR7_VERBOSE asks for the diagnostics: set, and not "0".
bool VerboseFromEnvironment() {
  // The comparison is with exactly "0": KVR7_VERBOSE=false or =no turns the diagnostics on just as
  // =1 does.
  const std::optional<std::string> value = EnvironmentVariable(kVerboseVariable);
  return value && *value != "0";
}

// The USB layer's copy of its diagnostics for one command, put back after.
class DiagnosticsSwitch {
 public:
  // The old setting is read in the initializer, before the body overwrites it. The setting belongs
  // to DebugLogger as a whole, not to this object, hence the need to put it back.
  explicit DiagnosticsSwitch(bool on) : before_(DebugLogger::MirrorsToStandardError()) {
    DebugLogger::SetMirrorToStandardError(on);
  }
  // As a destructor this also runs when the command leaves by an exception.
  ~DiagnosticsSwitch() { DebugLogger::SetMirrorToStandardError(before_); }

 private:
  bool before_;
};

// What was written to standard output has to have arrived: a full disk, a
// closed descriptor or a reader gone is a failure, not a success.
int CheckedOutput(const CommandEnvironment& environment, int status) {
  // The flush comes before the test because a buffered write can succeed while the disk is full;
  // the failure shows only once the buffer is written out.
  std::ostream& out = *environment.out;
  out.flush();
  if (out.good()) return status;
  *environment.err << kProgramName << ": "
                   << Tr("die Standardausgabe lässt sich nicht schreiben") << std::endl;
  // Only success is changed, 0 to 1. A status such as 2 (no device) already reports a failure and
  // says more than 1 would, so it is kept.
  return status == exit_status::kSuccess ? exit_status::kFailed : status;
}

// Returns nothing only when the line parsed without a command and without --json; every other
// return is a status.
std::optional<int> ParseAndRun(int argc, const char* const* argv,
                               const CommandEnvironment& environment) {
  std::ostream& out = *environment.out;
  std::ostream& err = *environment.err;
  Parser parser;
  try {
    // CLI11 reports help and version by throwing as well. Its Success type derives from
    // ParseError, so the Success handler has to stand first or --help would end as a usage error.
    parser.app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help or --version: printed, nothing else runs.
    return parser.app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    // Called for the message it writes to `err`; the code it returns is CLI11's own and is
    // dropped, so that each parse error ends with 64.
    parser.app.exit(e, out, err);
    return exit_status::kUsage;
  }
  // Besides answering the question this fills in the command and the selection, so the request is
  // complete only after it.
  if (!parser.Selected()) {
    // --json alone asks for output of a command that was not given.
    if (parser.request.json) {
      err << kProgramName << ": " << Tr("--json braucht ein Kommando") << "\n"
          << Tr(kMoreInformation) << "\n";
      return exit_status::kUsage;
    }
    return std::nullopt;
  }
  const CommandRequest& request = parser.request;
  // The --csv flag exists on history alone, so the message can name that command without testing
  // for it.
  if (request.csv && request.json) {
    err << kProgramName << ": "
        << Tr("history: --csv und --json sind zwei Formen; eine angeben") << "\n"
        << Tr(kMoreInformation) << "\n";
    return exit_status::kUsage;
  }
  // Writing firmware is never done without a yes: a script says so with
  // --yes rather than finding the program waiting for an answer, or
  // writing unasked.
  if (request.command == CommandRequest::Command::kUpdate && !request.yes &&
      !environment.in_is_terminal) {
    err << kProgramName << ": "
        << Tr("update: die Standardeingabe ist kein Terminal; --yes angeben, um ohne Frage "
              "zu aktualisieren")
        << "\n"
        << Tr(kMoreInformation) << "\n";
    return exit_status::kUsage;
  }
  // A named object, because a temporary would put the old setting back at the end of this line,
  // before the command runs. The environment variable can only add to --verbose: either one is
  // enough.
  const DiagnosticsSwitch diagnostics(request.verbose || VerboseFromEnvironment());
  // `request` refers into `parser`, which lives until this call has returned.
  return RunCommand(request, environment);
}

}  // namespace

std::optional<int> RunCommandLine(int argc, const char* const* argv,
                                  const CommandEnvironment& environment) {
  // The language first: every text after it, --help included, speaks it.
  std::vector<std::string> arguments(argv, argv + argc);
  // Stays empty when --language was not given; the language in force before the call then remains.
  std::optional<Language> language;
  std::string error;
  // Takes the option and its value out of `arguments`, so the parser sees the rest. A bad value
  // ends here with 64, before a Parser exists.
  if (!TakeLanguageOption(&arguments, &language, &error)) {
    *environment.err << kProgramName << ": " << error << "\n" << Tr(kMoreInformation) << "\n";
    return exit_status::kUsage;
  }
  if (language) SetLanguage(*language);
  std::vector<const char*> rest;
  // The pointers lead into the strings of `arguments`, so the loop takes them by reference (a copy
  // would be gone after each turn), and `arguments` must not change until ParseAndRun has
  // returned.
  for (const std::string& argument : arguments) rest.push_back(argument.c_str());
  const std::optional<int> status =
      ParseAndRun(static_cast<int>(rest.size()), rest.data(), environment);
  // Nothing means the window: no command wrote to standard output, so there is nothing to check.
  if (!status) return status;
  return CheckedOutput(environment, *status);
}
