// The update procedures' status texts, exactly as the user sees them in the
// log (German, UTF-8). The step lines end in a tab so that the outcome
// ("OK", "OK." or "fehlgeschlagen.") appended to them lines up in a column.
#pragma once

namespace kvtext {

inline constexpr char kImageTooLong[] = "Update ist nicht möglich: Datenbereich zu lang.";
inline constexpr char kNoAnswerAtStart[] = "Update fehlgeschlagen: Gerät antwortet nicht.";

// Step lines.
inline constexpr char kStepPrepare[] = "Vorbereiten des Updatevorganges \t ... \t";
inline constexpr char kStepTransfer[] = "Datenübertragung                \t\t ... \t";
inline constexpr char kStepActivate[] = "Aktiviere neue Firmware         \t\t ... \t";

// Outcomes appended to a step line: the preparation and the activation end
// in "OK", the data transfer in "OK.".
inline constexpr char kOk[] = "OK";
inline constexpr char kOkDot[] = "OK.";
inline constexpr char kFailed[] = "fehlgeschlagen.";

// Lines that explain a failure.
inline constexpr char kSwapInitFailed[] = "Swap init failed.";
inline constexpr char kCheckFailed[] = "CRC test failed.";
inline constexpr char kSwapFinishFailed[] = "Swap finish failed.";
inline constexpr char kDeviceNoAnswer[] = "Gerät antwortet nicht.";
inline constexpr char kDeviceNoReaction[] = "Gerät reagiert nicht.";
inline constexpr char kEmptyLine[] = "";
inline constexpr char kReplugDevice[] =
    "Gerät von der USB-Schnittstelle trennen und neu anschließen.";

}  // namespace kvtext
