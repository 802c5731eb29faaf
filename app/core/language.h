// The language the program speaks: German, the system's own texts, or
// English from the catalog compiled into the program (po/en.po).
//
// Every text a user sees is written in German in the sources and passed
// through Tr() (or TrF() when it carries values) where it is shown; a text
// kept in a table is marked with N_() where it is defined. The marks are
// what xgettext reads into po/kvr7-update.pot. One run speaks one language:
// a program entry chooses it once, before its first text.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Marks a text for the catalog where it is defined; Tr() translates it where
// it is shown.
#define N_(text) text

enum class Language { kGerman, kEnglish };

// "de" or "en"; nullopt for anything else.
std::optional<Language> LanguageNamed(std::string_view name);

// The language a POSIX locale asks for: the first of LC_ALL, LC_MESSAGES
// and LANG that is set and not empty (null for unset); "C", "POSIX", none,
// or one beginning with "de" is German, any other English.
Language LanguageOfLocale(const char* lc_all, const char* lc_messages, const char* lang);

// The user's language as the system says it (Linux: the locale variables;
// Windows: the user's UI language).
Language SystemLanguage();

// Chooses the language of this run. False when the catalog it needs is
// malformed; the program then speaks German.
bool SetLanguage(Language language);
Language CurrentLanguage();

// The text of the run's language for the German `text`; `text` itself in
// German or when the catalog has no translation.
const char* Tr(const char* text);
std::u16string Tr(const std::u16string& text);

// Tr() of a text with values: each "%s" takes the next value, "%N$s" value
// N (from 1), "%%" is a percent sign. A missing value reads as empty.
std::string TrF(const char* text, std::initializer_list<std::string_view> values);

// Takes "--language de|en" (or "--language=..") out of `arguments`, the
// last one counting. False, with one line in `*error`, for a value that is
// neither; `*language` stays unset when the option is not given.
bool TakeLanguageOption(std::vector<std::string>* arguments, std::optional<Language>* language,
                        std::string* error);
