// The catalog reader, the choice of the language and the texts it gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/core/language.h"
#include "app/core/message_catalog.h"

namespace {

// A catalog as msgfmt writes it (little-endian, revision 0): the header's
// seven words, both tables, then the strings, each ended by a NUL.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries are written in the order given, without sorting, so the caller must pass the originals
// in ascending byte order to get a well-formed catalog; the refusal test passes them swapped or
// doubled on purpose. With four entries the originals' table starts at 28, the translations' at 60
// and the strings at 92.
std::vector<unsigned char> Catalog(const Entries& entries) {
  std::vector<unsigned char> bytes;
  const auto word = [&bytes](uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  const uint32_t count = static_cast<uint32_t>(entries.size());
  const uint32_t originals = 28;
  const uint32_t translations = originals + 8 * count;
  uint32_t strings = translations + 8 * count;
  word(0x950412de);
  word(0);
  word(count);
  word(originals);
  word(translations);
  // A hash table of size 0: the catalog carries none, so a lookup has only the sorted originals to
  // go by.
  word(0);
  word(strings);
  std::string pool;
  std::vector<uint32_t> table;
  // Two passes, because the descriptors of all originals stand before those of the translations.
  // Each descriptor is the length without the NUL, then the offset from the start of the catalog,
  // taken before the text joins the pool.
  for (const bool translated : {false, true}) {
    for (const auto& [original, translation] : entries) {
      const std::string& text = translated ? translation : original;
      table.push_back(static_cast<uint32_t>(text.size()));
      table.push_back(strings + static_cast<uint32_t>(pool.size()));
      pool += text;
      pool += '\0';
    }
  }
  for (const uint32_t value : table) word(value);
  bytes.insert(bytes.end(), pool.begin(), pool.end());
  return bytes;
}

// Overwrites four bytes in place, lowest first, to damage one field of a finished catalog. Nothing
// is grown or checked, so at + 3 must lie inside the bytes.
void PutWord(std::vector<unsigned char>* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Kept in byte order, as Catalog does not sort. The empty original carries the catalog's own
// header.
const Entries kEntries = {
    {"", "Content-Type: text/plain; charset=UTF-8\n"},
    {"Gerät untersuchen", "Check device"},
    {"Kein Gerät", ""},
    {"Zeile %s von %s", "line %2$s of %1$s"},
};

TEST(MessageCatalogTest, FindsEachTranslationAndNothingElse) {
  const std::vector<unsigned char> bytes = Catalog(kEntries);
  const std::optional<MessageCatalog> catalog = MessageCatalog::Parse(bytes);
  ASSERT_TRUE(catalog);
  EXPECT_STREQ(catalog->Find("Gerät untersuchen"), "Check device");
  // Near misses: the same length with another last letter, then a mere prefix of an original.
  // Further down, "zzz" sorts behind the last entry.
  EXPECT_EQ(catalog->Find("Gerät untersucher"), nullptr);
  EXPECT_EQ(catalog->Find("Gerät"), nullptr);
  EXPECT_EQ(catalog->Find("Kein Gerät"), nullptr) << "an empty translation counts as none";
  EXPECT_EQ(catalog->Find("zzz"), nullptr);
}

// Every malformation a damaged or hostile catalog can have is refused as a
// whole, before anything is looked up.
TEST(MessageCatalogTest, RefusesMalformedCatalogs) {
  const std::vector<unsigned char> good = Catalog(kEntries);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // The seven header words take 28 bytes, so 27 is one short.
  cases.push_back({"shorter than its header", {good.begin(), good.begin() + 27}});
  cases.push_back({"cut inside its strings", {good.begin(), good.end() - 3}});
  std::vector<unsigned char> bytes = good;
  PutWord(&bytes, 0, 0x12345678);
  cases.push_back({"wrong magic", bytes});
  bytes = good;
  // The major revision is the upper half of the word, here 2.
  PutWord(&bytes, 4, 0x00020000);
  cases.push_back({"unknown major revision", bytes});
  bytes = good;
  // Eight bytes a descriptor times this count overflows 32 bits, so a size check done in 32 bits
  // could be fooled.
  PutWord(&bytes, 8, 0xffffffff);
  cases.push_back({"a count the bytes cannot hold", bytes});
  bytes = good;
  PutWord(&bytes, 12, 0xfffffff0);
  cases.push_back({"original table outside", bytes});
  bytes = good;
  // Four bytes remain from here to the end, half of a single descriptor.
  PutWord(&bytes, 16, static_cast<uint32_t>(good.size()) - 4);
  cases.push_back({"translation table running out", bytes});
  bytes = good;
  // 28 + 8 is the descriptor of the second original, "Gerät untersuchen": its length is at 36, its
  // offset at 40. Adding the 18 bytes of the text to this offset wraps to 16 in 32 bits.
  PutWord(&bytes, 28 + 8 + 4, 0xfffffffe);
  cases.push_back({"string offset outside", bytes});
  bytes = good;
  // The text starts at 93; 93 plus this length wraps to 77 in 32 bits, which would look like an
  // end inside the catalog.
  PutWord(&bytes, 28 + 8, 0xfffffff0);
  cases.push_back({"string length past the end", bytes});
  bytes = good;
  // Cut to "Ger", the text is followed by the first byte of "ä" where the NUL has to be.
  PutWord(&bytes, 28 + 8, 3);
  cases.push_back({"string not ended by a NUL", bytes});
  cases.push_back(
      {"originals out of order", Catalog({{"b", "B"}, {"a", "A"}})});
  cases.push_back({"an original twice", Catalog({{"a", "A"}, {"a", "B"}})});
  for (const Case& c : cases) {
    EXPECT_FALSE(MessageCatalog::Parse(c.bytes)) << c.what;
  }
}

TEST(MessageCatalogTest, ReadsBigEndianCatalogs) {
  std::vector<unsigned char> bytes = Catalog({{"a", "A"}});
  // Reverses the bytes of the eleven words before the strings: seven of the header and two each
  // for the one original and its translation, 28 + 16 = 44 bytes. The texts stay as they are. The
  // comma makes both swaps the loop's body.
  for (size_t at = 0; at + 4 <= 28 + 16; at += 4) std::swap(bytes[at], bytes[at + 3]),
                                                  std::swap(bytes[at + 1], bytes[at + 2]);
  const std::optional<MessageCatalog> catalog = MessageCatalog::Parse(bytes);
  ASSERT_TRUE(catalog);
  EXPECT_STREQ(catalog->Find("a"), "A");
}

TEST(LanguageTest, TheLocaleChoosesGermanOrEnglish) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, Language::kGerman},
      {nullptr, nullptr, "C", Language::kGerman},
      {nullptr, nullptr, "C.UTF-8", Language::kGerman},
      {nullptr, nullptr, "POSIX", Language::kGerman},
      {nullptr, nullptr, "de_DE.UTF-8", Language::kGerman},
      {nullptr, nullptr, "de_AT@euro", Language::kGerman},
      {nullptr, nullptr, "en_US.UTF-8", Language::kEnglish},
      {nullptr, nullptr, "fr_FR.UTF-8", Language::kEnglish},
      {"", "", "en_GB.UTF-8", Language::kEnglish},
      {nullptr, "de_CH.UTF-8", "en_US.UTF-8", Language::kGerman},
      {"en_US.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8", Language::kEnglish},
      {"C", nullptr, "en_US.UTF-8", Language::kGerman},
  };
  // The rows fix the precedence LC_ALL, LC_MESSAGES, LANG, where an empty value counts as unset.
  // No locale, C and POSIX give German, as does de; other languages give English.
  for (const Case& c : cases) {
    EXPECT_EQ(LanguageOfLocale(c.lc_all, c.lc_messages, c.lang), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

TEST(LanguageTest, TheOptionIsTakenOutWhereverItStands) {
  struct Case {
    std::vector<std::string> arguments;
    bool accepted;
    std::optional<Language> language;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"check"}, true, std::nullopt, {"check"}},
      {{"--language", "en", "check"}, true, Language::kEnglish, {"check"}},
      {{"check", "--language=de", "--json"}, true, Language::kGerman, {"check", "--json"}},
      {{"--language", "de", "--language", "en"}, true, Language::kEnglish, {}},
      {{"--language", "fr"}, false, std::nullopt, {}},
      {{"--language=EN"}, false, std::nullopt, {}},
      {{"--language"}, false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // The option is removed from the vector in place, so each case works on a copy.
    std::vector<std::string> arguments = c.arguments;
    std::optional<Language> language;
    std::string error;
    EXPECT_EQ(TakeLanguageOption(&arguments, &language, &error), c.accepted) << c.arguments[0];
    if (!c.accepted) {
      EXPECT_NE(error.find("--language"), std::string::npos);
      // After a refusal only the error text is checked; what became of the arguments and the
      // language is left open.
      continue;
    }
    EXPECT_EQ(language, c.language);
    EXPECT_EQ(arguments, c.rest);
  }
}

// The texts of the run's language from the catalog the program carries.
TEST(LanguageTest, EnglishComesFromTheCarriedCatalog) {
  ASSERT_TRUE(SetLanguage(Language::kEnglish));
  EXPECT_STREQ(Tr("Gerät untersuchen"), "Check device");
  EXPECT_STREQ(Tr("kein Text des Katalogs"), "kein Text des Katalogs");
  EXPECT_STREQ(Tr(""), "") << "the empty text is never the catalog's header";
  EXPECT_EQ(Tr(std::u16string(u"Mit Gerät verbunden.")), u"Connected to the device.");
  EXPECT_EQ(TrF("Es wurden %s Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.",
                {"3"}),
            "3 devices were found. Please plug in only 1 device for the update.");
  // The language is state shared by the whole process, so the test goes back to German, where a
  // text stands for itself.
  ASSERT_TRUE(SetLanguage(Language::kGerman));
  EXPECT_STREQ(Tr("Gerät untersuchen"), "Gerät untersuchen");
  EXPECT_EQ(TrF("Es wurden %s Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.",
                {"3"}),
            "Es wurden 3 Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.");
}

TEST(LanguageTest, ValuesFillTheirPlaces) {
  // In German the format is used as written, so only the filling is tested. Numbered places count
  // from 1: "%2$s" takes the second value.
  ASSERT_TRUE(SetLanguage(Language::kGerman));
  EXPECT_EQ(TrF("%s von %s", {"1", "2"}), "1 von 2");
  EXPECT_EQ(TrF("%2$s vor %1$s", {"1", "2"}), "2 vor 1");
  EXPECT_EQ(TrF("100 %% (%s)", {"x"}), "100 % (x)");
  EXPECT_EQ(TrF("%s und %s", {"nur einer"}), "nur einer und ") << "a missing value is empty";
  EXPECT_EQ(TrF("am Ende %", {}), "am Ende %");
  EXPECT_EQ(TrF("%d bleibt", {"x"}), "%d bleibt");
}

}  // namespace
