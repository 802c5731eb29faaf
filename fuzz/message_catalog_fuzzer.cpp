// The catalog reader: any bytes as a compiled catalog. A catalog is either
// refused whole or read, and every lookup in a read one stays inside its
// bytes and ends at a NUL inside them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <optional>
#include <string>

#include "app/core/message_catalog.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  const std::optional<MessageCatalog> catalog = MessageCatalog::Parse(bytes);
  if (!catalog) return 0;
  // Lookups of texts taken from the input itself and of a few fixed ones.
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at < size && at < 64; at += 7) {
    for (const std::string& key : {input.substr(at, 5), input.substr(at), std::string("OK")}) {
      const char* found = catalog->Find(key);
      if (found == nullptr) continue;
      const auto* begin = reinterpret_cast<const char*>(data);
      KVFUZZ_CHECK(found >= begin && found < begin + size, "a translation outside the catalog");
      KVFUZZ_CHECK(std::memchr(found, 0, static_cast<std::size_t>(begin + size - found)) !=
                    nullptr,
                "a translation without its NUL");
    }
  }
  return 0;
}
