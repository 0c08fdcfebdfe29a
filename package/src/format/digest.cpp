/*
 * Supplies the hashing steps from which package digests and identities are built, and computes the
 * digest of a whole container. Integers have a fixed width and texts carry their length, so
 * different field sequences don't run together into the same bytes. Changing the encoding of any
 * step changes the digests built on it.
 */
#include "vossik/package/digest.hpp"

#include <algorithm>

#include "vossik/package/toml_record.hpp"
#include "vossik/platform/random.hpp"

namespace vossik::package {
namespace {

template <class T>
void hash_int(Sha256& state, T value) {
  char bytes[sizeof(T)];
  // Lowest byte first whatever the host's byte order: the u16 0x0102 is hashed as 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  state.update(std::string_view(bytes, sizeof(T)));
}

}  // namespace

void hash_domain(Sha256& state, std::string_view domain) {
  state.update(domain);
  // The explicit length is needed, because a view made from "\0" alone would be empty.
  state.update(std::string_view("\0", 1));
}

void hash_u8(Sha256& state, std::uint8_t value) { hash_int(state, value); }
void hash_u16(Sha256& state, std::uint16_t value) { hash_int(state, value); }
void hash_u32(Sha256& state, std::uint32_t value) { hash_int(state, value); }
void hash_u64(Sha256& state, std::uint64_t value) { hash_int(state, value); }

void hash_text(Sha256& state, std::string_view text) {
  // Without the length, "ab" then "c" would hash like "a" then "bc".
  hash_u32(state, static_cast<std::uint32_t>(text.size()));
  state.update(text);
}

// Taken by value because it is sorted here. Order and repeats don't matter: {"b", "a", "b"} is
// hashed as count 2, "a", "b".
void hash_text_set(Sha256& state, std::vector<std::string_view> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  hash_u32(state, static_cast<std::uint32_t>(texts.size()));
  for (auto text : texts) hash_text(state, text);
}

void hash_entry_bytes(Sha256& state, std::string_view payload) {
  Sha256 inner;
  inner.update(payload);
  const Sha256Bytes digest = inner.finish();
  state.update(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string render_sha256_identity(const Sha256Bytes& digest) {
  return "sha256:" + platform::to_hex(digest);
}

PackageDigest package_digest(const PackageContainer& container) {
  Sha256 state;
  hash_domain(state, "vossik/package-digest/v1");
  hash_u16(state, container.format_major);
  hash_u32(state, static_cast<std::uint32_t>(container.entries.size()));
  // Entries are hashed in container order, which read_container has made strictly ascending by
  // path.
  for (const auto& entry : container.entries) {
    hash_text(state, entry.path);
    hash_u64(state, entry.payload.size());
    state.update(entry.payload);
  }
  return render_sha256_identity(state.finish());
}

std::optional<PackageDigest> parse_package_digest(std::string_view text) {
  if (!is_install_identity(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace vossik::package
