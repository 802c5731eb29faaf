// Every line the updater's log may hold, written down here on their own so
// that a text the system did not mean to write (or a changed one) shows.
#pragma once

#include <string>

namespace campaign {

inline const std::string kInvitation =
    "Wenn Sie weitere Kalvoro aktualisieren wollen, dann können Sie jetzt den nächsten "
    "anschließen.";
inline const std::string kSuitable = "Das Update ist für das Gerät geeignet.";
inline const std::string kVersionPrefix = "Gerät enthält Firmware Version ";

enum class LineKind {
  kFixed,       // one of the fixed texts
  kVersion,     // "Gerät enthält Firmware Version 2.1.400 vom <date>"
  kSeveral,     // "Es wurden N Geräte gefunden. ..." with N >= 2
  kStepOpen,    // a step line still waiting for its outcome
  kStepClosed,  // a step line with an outcome that step can have, or the
                // line explaining its failure with the failure's outcome
  kUnknown,
};

LineKind Classify(const std::string& line);

// Whether `next_line`, the failure explanation of the step `open_line`
// opened with its outcome appended, leaves that step line open for good.
bool ClosesOpenStep(const std::string& open_line, const std::string& next_line);

// The version line's "major.minor.build", or empty when `line` is none.
std::string VersionOf(const std::string& line);

}  // namespace campaign
