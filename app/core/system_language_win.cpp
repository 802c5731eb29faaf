#include <windows.h>

#include "app/core/language.h"

// The user's UI language, as Windows shows its own texts in.
Language SystemLanguage() {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_GERMAN ? Language::kGerman
                                                                   : Language::kEnglish;
}
