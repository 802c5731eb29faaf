#include "app/core/message_catalog.h"

#include <algorithm>

namespace {

constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kMagicSwapped = 0xde120495;
constexpr size_t kHeaderBytes = 28;
constexpr size_t kTableEntryBytes = 8;  // length, offset

uint32_t Swapped(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xff00) | ((value << 8) & 0xff0000) | (value << 24);
}

// The catalog's 32-bit words in its own byte order.
class Words {
 public:
  Words(std::span<const unsigned char> bytes, bool swapped) : bytes_(bytes), swapped_(swapped) {}

  // The word at `offset`; nullopt when it lies outside the bytes.
  std::optional<uint32_t> At(uint64_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < 4) return std::nullopt;
    const unsigned char* p = bytes_.data() + offset;
    const uint32_t little = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                            static_cast<uint32_t>(p[2]) << 16 |
                            static_cast<uint32_t>(p[3]) << 24;
    return swapped_ ? Swapped(little) : little;
  }

  // String number `index` of the table at `table`: inside the bytes and
  // ended by a NUL; nullopt otherwise.
  std::optional<std::string_view> String(uint64_t table, uint64_t index) const {
    const uint64_t entry = table + index * kTableEntryBytes;
    const std::optional<uint32_t> length = At(entry);
    const std::optional<uint32_t> offset = At(entry + 4);
    if (!length || !offset) return std::nullopt;
    const uint64_t end = static_cast<uint64_t>(*offset) + *length;
    if (end >= bytes_.size() || bytes_[end] != 0) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + *offset, *length);
  }

 private:
  std::span<const unsigned char> bytes_;
  bool swapped_;
};

}  // namespace

std::optional<MessageCatalog> MessageCatalog::Parse(std::span<const unsigned char> bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  const uint32_t magic = Words(bytes, false).At(0).value_or(0);
  if (magic != kMagic && magic != kMagicSwapped) return std::nullopt;
  const Words words(bytes, magic == kMagicSwapped);
  const uint32_t revision = *words.At(4);
  if ((revision >> 16) > 1) return std::nullopt;
  const uint32_t count = *words.At(8);
  const uint32_t originals = *words.At(12);
  const uint32_t translations = *words.At(16);
  // Each entry takes a table slot in each table: a count the bytes cannot
  // hold is refused before anything is reserved for it.
  if (count > bytes.size() / (2 * kTableEntryBytes)) return std::nullopt;

  MessageCatalog catalog;
  catalog.entries_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> original = words.String(originals, i);
    const std::optional<std::string_view> translation = words.String(translations, i);
    if (!original || !translation) return std::nullopt;
    if (!catalog.entries_.empty() && !(catalog.entries_.back().original < *original)) {
      return std::nullopt;
    }
    catalog.entries_.push_back({*original, translation->data()});
  }
  return catalog;
}

const char* MessageCatalog::Find(std::string_view original) const {
  const auto found = std::lower_bound(
      entries_.begin(), entries_.end(), original,
      [](const Entry& entry, std::string_view text) { return entry.original < text; });
  if (found == entries_.end() || found->original != original) return nullptr;
  return *found->translation == '\0' ? nullptr : found->translation;
}
