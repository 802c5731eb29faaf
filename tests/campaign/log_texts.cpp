/*
 * Sorts single lines of an update log into kinds by comparing them with the texts the log may
 * contain, so that a line matching none of them comes back as unknown. Classify tries the whole
 * fixed texts first, then the version line through VersionOf, the count of several devices, and
 * last the step lines. VersionOf also hands the version number itself to a caller. ClosesOpenStep
 * looks at two lines together, because a failed step can be closed by a later line. The functions
 * only read constant tables, so they can be called in any order.
 */
#include "tests/campaign/log_texts.h"

#include <cctype>

namespace campaign {
namespace {

const char* const kFixedTexts[] = {
    // The device check.
    "Fehler beim Suchen nach Geräten.",
    "Es wurde kein Gerät gefunden.",
    "Es wurde ein Gerät gefunden.",
    "Gerätetyp lässt sich nicht feststellen.",
    "Gerät ist nicht vom Typ Kalvoro R7.",
    "Kommunikation mit Gerät ist fehlgeschlagen.",
    "Mit Gerät verbunden.",
    "Ein Update ist nicht erforderlich.",
    "Das Update ist für das Gerät geeignet.",
    "Das Update ist für das Gerät ungeeignet.",
    // The update command.
    "Unbekannter Gerätetyp: Update ist nicht möglich.",
    "Update fehlgeschlagen: Gerät meldet nicht die neue Firmware.",
    "Wenn Sie weitere Kalvoro aktualisieren wollen, dann können Sie jetzt den nächsten "
    "anschließen.",
    // The update procedures.
    "Update ist nicht möglich: Datenbereich zu lang.",
    "Update fehlgeschlagen: Gerät antwortet nicht.",
    "Swap init failed.",
    "CRC test failed.",
    "Swap finish failed.",
    "Gerät antwortet nicht.",
    "Gerät reagiert nicht.",
    "",
    "Gerät von der USB-Schnittstelle trennen und neu anschließen.",
};

// Each step line with the outcome of its success and the line that may
// explain its failure: the failure's outcome is then appended to that line,
// and the step line stays open above it.
struct StepLine {
  const char* open;
  const char* ok;
  const char* explanation;
};
// Tabs and padding are part of the match, and so is the full stop that only the second step's
// "OK." carries.
const StepLine kStepLines[] = {
    {"Vorbereiten des Updatevorganges \t ... \t", "OK", "Swap init failed."},
    {"Datenübertragung                \t\t ... \t", "OK.", "CRC test failed."},
    {"Aktiviere neue Firmware         \t\t ... \t", "OK", "Swap finish failed."},
};
const char* const kStepFailed = "fehlgeschlagen.";

const std::string kSeveralPrefix = "Es wurden ";
const std::string kSeveralSuffix = " Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.";
const std::string kDateSeparator = " vom ";

// compare() clamps the length to the text, so a text shorter than the prefix is simply unequal.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The size test must come first: the subtraction would otherwise wrap and compare() would throw.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// False for an empty text, so callers can pass an accepted one to std::stoul. The unsigned char
// matters because std::isdigit is undefined for negative values, which UTF-8 bytes can be.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// No control character (C0, DEL, C1) and no line or paragraph separator in
// the UTF-8 text: a device text always stays on its line.
bool OnOneLine(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // C1 is encoded as C2 80 to C2 9F; "ä" (C3 A4) passes.
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; a dash such as E2 80 93 passes.
    if (c == 0xE2 && next == 0x80 && i + 2 < text.size()) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0xA8 || third == 0xA9) return false;
    }
  }
  return true;
}

// "major.minor.build" with numbers that fit the identity record.
bool IsVersionNumber(const std::string& text) {
  const std::size_t first = text.find('.');
  // A missing first dot is passed on as npos, since npos + 1 would restart the search at 0.
  const std::size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos) return false;
  const std::string major = text.substr(0, first);
  const std::string minor = text.substr(first + 1, second - first - 1);
  const std::string build = text.substr(second + 1);
  // The length limits come before the conversions, which therefore cannot overflow: "2.1.400" is
  // accepted, "256.0.1" and a build of 4294967296 are not. A third dot ends up in the build and
  // fails AllDigits.
  return AllDigits(major) && major.size() <= 3 && std::stoul(major) <= 255 &&
         AllDigits(minor) && minor.size() <= 3 && std::stoul(minor) <= 255 && AllDigits(build) &&
         build.size() <= 10 && std::stoull(build) <= 0xFFFFFFFFull;
}

}  // namespace

// Returns the number between the prefix and the first " vom " after it, or an empty string if any
// part does not fit. What follows the separator may be any text that stays on one line.
std::string VersionOf(const std::string& line) {
  if (!StartsWith(line, kVersionPrefix)) return {};
  const std::size_t separator = line.find(kDateSeparator, kVersionPrefix.size());
  if (separator == std::string::npos) return {};
  const std::string version =
      line.substr(kVersionPrefix.size(), separator - kVersionPrefix.size());
  if (!IsVersionNumber(version)) return {};
  if (!OnOneLine(line.substr(separator + kDateSeparator.size()))) return {};
  return version;
}

LineKind Classify(const std::string& line) {
  for (const char* text : kFixedTexts) {
    if (line == text) return LineKind::kFixed;
  }
  if (!VersionOf(line).empty()) return LineKind::kVersion;
  if (StartsWith(line, kSeveralPrefix) && EndsWith(line, kSeveralSuffix)) {
    // Prefix and suffix can share their one space when no count is there. The length then wraps to
    // npos, and AllDigits rejects the rest of the line.
    const std::string count = line.substr(
        kSeveralPrefix.size(), line.size() - kSeveralPrefix.size() - kSeveralSuffix.size());
    // Accepts 2 to 99999 without a leading zero; a single device has its own fixed text.
    if (AllDigits(count) && count.size() < 6 && std::stoul(count) >= 2 && count[0] != '0') {
      return LineKind::kSeveral;
    }
  }
  for (const StepLine& step : kStepLines) {
    if (line == std::string(step.explanation) + kStepFailed) return LineKind::kStepClosed;
    if (!StartsWith(line, step.open)) continue;
    const std::string outcome = line.substr(std::string(step.open).size());
    if (outcome.empty()) return LineKind::kStepOpen;
    // Any other outcome falls through and ends as unknown, for example "OK" where the step wants
    // "OK.".
    if (outcome == step.ok || outcome == kStepFailed) return LineKind::kStepClosed;
  }
  return LineKind::kUnknown;
}

// True only for the failure line of the same step: an open "Datenübertragung" line is closed by
// "CRC test failed.fehlgeschlagen.", not by another step's explanation.
bool ClosesOpenStep(const std::string& open_line, const std::string& next_line) {
  for (const StepLine& step : kStepLines) {
    if (open_line == step.open) return next_line == std::string(step.explanation) + kStepFailed;
  }
  return false;
}

}  // namespace campaign
