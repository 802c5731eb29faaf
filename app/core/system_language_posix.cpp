/*
 * Derives the program's language from the POSIX locale variables.
 */
#include <cstdlib>

#include "app/core/language.h"

// Unset variables are passed as null.
Language SystemLanguage() {
  return LanguageOfLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}
