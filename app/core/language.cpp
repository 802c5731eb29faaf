/*
 * Holds the run's language in two file-wide variables and translates through them: SetLanguage()
 * fills g_catalog, Tr() looks texts up in it, and TrF() puts values into what Tr() returns. The
 * lookups test g_catalog, not g_language, so without a catalog a text comes back as it went in.
 * Neither variable is locked: set the language before other threads translate.
 */
#include "app/core/language.h"

#include <cstring>

#include "app/core/message_catalog.h"
#include "platform/strings.h"

// The English catalog's bytes, generated from po/en.po at build time.
extern const unsigned char kEnglishCatalog[];
extern const size_t kEnglishCatalogSize;

namespace {

const char* const kLanguageOption = "--language";

Language g_language = Language::kGerman;
std::optional<MessageCatalog> g_catalog;

bool IsGermanLocale(std::string_view value) {
  // Cuts off territory, codeset and modifier: "de_AT.UTF-8" gives "de", and "C.UTF-8" gives "C",
  // which counts as German.
  const std::string_view name = value.substr(0, value.find_first_of("_.@"));
  return name.empty() || name == "C" || name == "POSIX" || name.rfind("de", 0) == 0;
}

}  // namespace

std::optional<Language> LanguageNamed(std::string_view name) {
  if (name == "de") return Language::kGerman;
  if (name == "en") return Language::kEnglish;
  return std::nullopt;
}

Language LanguageOfLocale(const char* lc_all, const char* lc_messages, const char* lang) {
  for (const char* value : {lc_all, lc_messages, lang}) {
    if (value == nullptr || *value == '\0') continue;
    return IsGermanLocale(value) ? Language::kGerman : Language::kEnglish;
  }
  return Language::kGerman;
}

bool SetLanguage(Language language) {
  // German is restored first, so a catalog that fails to parse leaves both variables in the German
  // state.
  g_language = Language::kGerman;
  g_catalog.reset();
  if (language == Language::kGerman) return true;
  g_catalog = MessageCatalog::Parse({kEnglishCatalog, kEnglishCatalogSize});
  if (!g_catalog) return false;
  g_language = language;
  return true;
}

Language CurrentLanguage() { return g_language; }

const char* Tr(const char* text) {
  // The empty text stands for the catalog's header: never looked up.
  if (!g_catalog || text == nullptr || *text == '\0') return text;
  // The translation points into kEnglishCatalog, so it stays valid after g_catalog is reset.
  const char* translation = g_catalog->Find(text);
  return translation != nullptr ? translation : text;
}

std::u16string Tr(const std::u16string& text) {
  if (!g_catalog || text.empty()) return text;
  const std::string narrow = platform::Narrow(text);
  const char* translation = g_catalog->Find(narrow);
  return translation != nullptr ? platform::Widen(translation) : text;
}

std::string TrF(const char* text, std::initializer_list<std::string_view> values) {
  const std::string_view pattern = Tr(text);
  std::string result;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      result += pattern[i];
      continue;
    }
    size_t j = i + 1;
    size_t index = next;
    // In "%2$s" the digit gives index 1 and j moves on to the 's'. `next` stays put, so a numbered
    // value uses up no turn of a plain "%s".
    if (pattern[j] >= '1' && pattern[j] <= '9' && j + 2 < pattern.size() &&
        pattern[j + 1] == '$' && pattern[j + 2] == 's') {
      index = static_cast<size_t>(pattern[j] - '1');
      j += 2;
    } else if (pattern[j] == 's') {
      ++next;
    } else if (pattern[j] == '%') {
      result += '%';
      i = j;
      continue;
    } else {
      // An unknown mark such as "%d" is copied unchanged.
      result += pattern[i];
      continue;
    }
    if (index < values.size()) result += values.begin()[index];
    i = j;
  }
  return result;
}

bool TakeLanguageOption(std::vector<std::string>* arguments, std::optional<Language>* language,
                        std::string* error) {
  const std::string prefix = std::string(kLanguageOption) + "=";
  std::vector<std::string> rest;
  for (size_t i = 0; i < arguments->size(); ++i) {
    const std::string& argument = (*arguments)[i];
    std::optional<std::string> value;
    if (argument == kLanguageOption) {
      // ++i keeps the value out of `rest`. An option at the very end gets an empty value, which
      // LanguageNamed() refuses.
      value = i + 1 < arguments->size() ? (*arguments)[++i] : std::string();
    } else if (argument.rfind(prefix, 0) == 0) {
      value = argument.substr(prefix.size());
    } else {
      rest.push_back(argument);
      continue;
    }
    *language = LanguageNamed(*value);
    if (!*language) {
      *error = TrF("--language erwartet de oder en, nicht '%s'.", {*value});
      // `arguments` is still complete here, since `rest` replaces it only after the loop.
      return false;
    }
  }
  *arguments = std::move(rest);
  return true;
}
