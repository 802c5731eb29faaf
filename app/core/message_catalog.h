// A compiled gettext catalog (the .mo format msgfmt writes), read from bytes
// the program carries: the English texts of the program's German ones.
//
// Parse() checks the whole catalog once, so that Find() never reads outside
// it: the magic number in either byte order, a known major revision, both
// string tables and every string inside the bytes, each string ended by a
// NUL, and the originals in ascending byte order (Find() searches them by
// halves). A catalog that fails any check is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

class MessageCatalog {
 public:
  // The catalog in `bytes`, which must outlive it; nullopt when malformed.
  static std::optional<MessageCatalog> Parse(std::span<const unsigned char> bytes);

  // The translation of `original`; nullptr when the catalog has none (or an
  // empty one). The text points into the catalog's bytes.
  const char* Find(std::string_view original) const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string_view original;
    const char* translation;
  };
  std::vector<Entry> entries_;
};
