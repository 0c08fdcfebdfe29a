// Trust anchor files and the trust set.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "store/record_encoding_internal.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// 65536 bytes, well below the default cap of 1048576 for record files.
constexpr std::uint64_t kAnchorFileCap = 64 * 1024;

// The four required keys are what a usable anchor needs; the other four may be left out. Unknown
// keys are skipped, so an extra key does not make a file unreadable. encode_trust_anchor writes
// the same eight keys and has to be kept in step with this table.
const RecordLayout<TrustAnchor>& anchor_layout() {
  static const RecordLayout<TrustAnchor> layout{
      "TrustAnchor",
      {
          field("schema", Presence::kRequired, &TrustAnchor::schema, read_u32),
          field("algorithm", Presence::kRequired, &TrustAnchor::algorithm, read_string),
          field("public_key", Presence::kRequired, &TrustAnchor::public_key, read_string),
          field("name", Presence::kRequired, &TrustAnchor::name, read_string),
          field("added_at", Presence::kDefaulted, &TrustAnchor::added_at, read_string),
          field("source", Presence::kDefaulted, &TrustAnchor::source, read_string),
          field("builtin", Presence::kDefaulted, &TrustAnchor::builtin, read_bool),
          field("denied", Presence::kDefaulted, &TrustAnchor::denied, read_bool),
      },
      UnknownKeys::kSkip};
  return layout;
}

StoreRefusal invalid(std::string witness) {
  return StoreRefusal{"trust_anchor_invalid", std::move(witness)};
}

// Written out by hand so that the answer does not depend on the locale, and a negative char from a
// UTF-8 name is no problem, as it would be for std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Makes an in-memory anchor for the compiled-in key, with the schema and algorithm that
// read_trust_anchor also demands of files. TrustSet::load adds it when the store has no entry for
// that key.
TrustAnchor first_party_anchor(const PublicKey& key) {
  TrustAnchor anchor;
  anchor.schema = 1;
  anchor.algorithm = "ed25519";
  anchor.public_key = hex32(key);
  anchor.name = std::string(kFirstPartyAnchorName);
  anchor.added_at = "0";
  anchor.source = "compiled in";
  anchor.builtin = true;
  anchor.denied = false;
  return anchor;
}

}  // namespace

// Checks run from the outside in: encoding, TOML and its fields, schema, algorithm, name, key. The
// schema comes before the other values because their meaning depends on it.
StoreResult<TrustAnchor> read_trust_anchor(std::string_view bytes) {
  if (!platform::is_valid_utf8(bytes)) return invalid("not UTF-8: invalid UTF-8 sequence");
  auto anchor = store_records::decode_record(bytes, anchor_layout());
  if (!anchor.ok()) return invalid("not TOML: " + anchor.error());
  TrustAnchor record = std::move(anchor).value();
  if (record.schema != 1)
    return invalid(fmt::format(
        "schema {} is not {}; this build does not know what that file means and will not guess",
        record.schema, 1));
  if (record.algorithm != "ed25519")
    return invalid(fmt::format("algorithm {} is not {}", quote_string(record.algorithm),
                               quote_string("ed25519")));
  // all_of is true for an empty range, so this one test refuses both an empty name and one made of
  // blanks.
  if (std::all_of(record.name.begin(), record.name.end(), is_space))
    return invalid(
        "name is empty; the operator's label is what a confirmation shows and an empty one would "
        "leave the publisher unnamed");
  // The decoded key is dropped, as only its validity matters here; callers that need the bytes
  // parse the text again.
  if (auto key = parse_public_key_hex(record); !key.ok()) return std::move(key).error();
  return record;
}

StoreResult<PublicKey> parse_public_key_hex(const TrustAnchor& anchor) {
  const std::string& text = anchor.public_key;
  auto refuse = [&] {
    return invalid(fmt::format("{} is not 64 lowercase hex characters: {}", "public_key",
                               quote_string(text)));
  };
  // The length must be checked before the loop, which reads index 2 * i + 1 up to 63 without
  // further checks.
  if (text.size() != 64) return refuse();
  PublicKey key{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Uppercase digits land here as well. With one accepted spelling per key, equal keys also have
    // equal text.
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return refuse();
    // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::string encode_trust_anchor(const TrustAnchor& anchor) {
  store_records::TomlRecord record;
  record.u32("schema", anchor.schema);
  record.string("algorithm", anchor.algorithm);
  record.string("public_key", anchor.public_key);
  record.string("name", anchor.name);
  record.string("added_at", anchor.added_at);
  record.string("source", anchor.source);
  record.boolean("builtin", anchor.builtin);
  record.boolean("denied", anchor.denied);
  // render fails only for a u64 value that is too large, and this record has no u64 field, so
  // there is a value to take. Adding such a field would mean handling the error here.
  return record.render().value();
}

// Reads the anchors from disk on each call and keeps no cache, so a file added, changed or denied
// counts from the next load on. A bad file is recorded in failures and skipped, and its key does
// not enter the set through that file.
TrustSet TrustSet::load(const fs::path& store_root, const PublicKey& first_party) {
  TrustSet set;
  const fs::path dir = store_trust_dir(store_root);
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing trust directory is normal and leads on to the compiled-in key alone. When opening it
  // fails for another reason, the set goes back without entries: a file that denies the
  // compiled-in key might be in there, unseen.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    set.failures.emplace_back(
        dir, StoreRefusal{"store_unavailable",
                          fmt::format("listing {}: {}; this build cannot tell which anchors are in "
                                      "there, so the {} key(s) shipped with it are withheld rather "
                                      "than assumed",
                                      dir.string(), ec.message(), 1)});
    return set;
  }
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      if (path.extension() == ".toml" && path.stem() != "") paths.push_back(path);
    }
  }
  // Gives failures a fixed order, independent of how the file system lists the directory.
  std::sort(paths.begin(), paths.end());

  for (const fs::path& path : paths) {
    auto bytes = store_records::read_record_file(path, kAnchorFileCap);
    if (!bytes.ok()) {
      set.failures.emplace_back(
          path, StoreRefusal{"store_unavailable", fmt::format("reading {}: {}", path.string(),
                                                              bytes.error().root_cause())});
      continue;
    }
    auto anchor = read_trust_anchor(bytes.value());
    if (!anchor.ok()) {
      set.failures.emplace_back(path, std::move(anchor).error());
      continue;
    }
    auto key = parse_public_key_hex(anchor.value());
    if (!key.ok()) {
      set.failures.emplace_back(path, std::move(key).error());
      continue;
    }
    // The file name must follow from the key inside. This allows one file per key, so a copy under
    // another name cannot bring a second, conflicting entry, and a denial is found at the one path
    // where it belongs.
    const std::string fingerprint = publisher_key_fingerprint(key.value());
    const fs::path belongs = trust_anchor_path(store_root, fingerprint);
    if (path != belongs) {
      set.failures.emplace_back(
          path, invalid(fmt::format("{} holds a key whose fingerprint is {}, which belongs in {}; a "
                                    "name and its contents disagreeing means one of the two was "
                                    "edited and neither can be believed",
                                    path.string(), fingerprint, belongs.string())));
      continue;
    }
    set.entries.emplace_back(fingerprint, std::move(anchor).value());
  }

  const std::string first_party_fingerprint = publisher_key_fingerprint(first_party);
  std::error_code exists_ec;
  // symlink_status does not follow links, so even a dangling link at this path counts as present.
  // Whatever is there replaces the compiled-in anchor: a file with denied = true switches the key
  // off, and an unreadable one leaves it out of the set.
  const auto status = fs::symlink_status(trust_anchor_path(store_root, first_party_fingerprint), exists_ec);
  if (exists_ec || status.type() == fs::file_type::not_found)
    set.entries.emplace_back(first_party_fingerprint, first_party_anchor(first_party));

  // The compiled-in anchor was appended last and has to be moved to its place by fingerprint.
  std::stable_sort(set.entries.begin(), set.entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return set;
}

// Returns a pointer into entries, valid only while the set lives and its entries are not changed.
// Denied anchors are found too, so a caller has to look at denied itself.
const TrustAnchor* TrustSet::find(std::string_view fingerprint) const {
  for (const auto& [print, anchor] : entries)
    if (print == fingerprint) return &anchor;
  return nullptr;
}

std::vector<PublicKey> trusted_public_keys(const TrustSet& set) {
  std::vector<PublicKey> keys;
  for (const auto& [print, anchor] : set.entries) {
    // Denied anchors stay in the set for display and lookup but give no key here, so a signature
    // made with one has no key to verify against.
    if (anchor.denied) continue;
    auto key = parse_public_key_hex(anchor);
    if (key.ok()) keys.push_back(key.value());
  }
  return keys;
}

// Parses the signature file, gathers the keys that are not denied, verifies the digest against
// them, then maps the key that matched back to its anchor. The caller thus learns which publisher
// vouched for the package, not merely that somebody did.
StoreResult<TrustAnchor> verify_against_trust_store(const fs::path& store_root,
                                                    const PublicKey& first_party,
                                                    std::string_view signature_bytes,
                                                    std::string_view digest,
                                                    const fs::path& signature_path) {
  auto file = read_signature_file(signature_bytes);
  if (!file.ok()) return signature_refusal(file.error(), signature_path);
  // The keys and the later lookup both come from this one snapshot, so a change on disk in between
  // cannot mix two states.
  const TrustSet set = TrustSet::load(store_root, first_party);
  const std::vector<PublicKey> keys = trusted_public_keys(set);
  auto verified = verify_signatures(file.value(), digest, keys);
  if (!verified.ok()) return signature_refusal(verified.error(), signature_path);
  const std::string fingerprint = publisher_key_fingerprint(verified.value());
  const TrustAnchor* anchor = set.find(fingerprint);
  if (anchor == nullptr)
    return StoreRefusal{"signature_untrusted",
                        fmt::format("{}: the key that verified {} is no longer in {}",
                                    signature_path.string(), digest,
                                    store_trust_dir(store_root).string())};
  // Returns a copy, because the pointer leads into set, which ends with this function.
  return *anchor;
}

// Keeps only the verdict for callers such as install and get that do not need the anchor: empty
// means accepted, otherwise the refusal is passed on unchanged.
StoreCheck check_signature_verdict(const fs::path& store_root, const PublicKey& first_party,
                                   std::string_view signature_bytes, std::string_view digest,
                                   const fs::path& signature_path) {
  auto verified =
      verify_against_trust_store(store_root, first_party, signature_bytes, digest, signature_path);
  if (!verified.ok()) return std::move(verified).error();
  return std::nullopt;
}

// Checks a package file by the signature next to it, found by the same rule as in install: the
// package's path plus an "s". The digest is taken from the caller and not computed from the
// package here, so it must already belong to that file.
StoreResult<TrustAnchor> check_package_signature_file(const fs::path& store_root,
                                                      const PublicKey& first_party,
                                                      const fs::path& package_path,
                                                      std::string_view digest) {
  const fs::path signature_path = package_path.string() + "s";
  auto bytes = read_detached_signature(signature_path, digest);
  if (!bytes.ok()) return std::move(bytes).error();
  return verify_against_trust_store(store_root, first_party, bytes.value(), digest, signature_path);
}

}  // namespace vossik::package
