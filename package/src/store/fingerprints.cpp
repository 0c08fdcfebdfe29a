// Publisher key fingerprints, anchor paths and the refusals of missing or
// failed signatures.
#include <fmt/format.h>

#include "store/record_encoding_internal.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// Hashed ahead of the key in publisher_key_fingerprint, so a fingerprint differs from a plain
// SHA-256 of the same key bytes. Changing this text changes the fingerprints, and with them the
// file names trust_anchor_path gives.
constexpr std::string_view kFingerprintDomain = "vossik/publisher-key/v1";

// Generated for this project; its seed was never stored.
constexpr PublicKey kFirstPartyKey = {
    0x9d, 0xf3, 0x7c, 0xbb, 0xb0, 0x53, 0x19, 0x90, 0x11, 0xb0, 0xf1, 0x7b, 0xec, 0xd3, 0x50, 0x6d,
    0x88, 0x3f, 0x01, 0xb4, 0x5d, 0x7f, 0xa1, 0xe0, 0x09, 0x47, 0x63, 0x6d, 0xea, 0x70, 0x23, 0x54};

// Replaces every colon, not just the first, so that an identity can serve as a file name: `a:b:c`
// becomes `a_b_c`. Other characters pass through unchanged.
std::string name_of_identity(std::string_view identity) {
  std::string name(identity);
  for (char& c : name)
    if (c == ':') c = '_';
  return name;
}

}  // namespace

const PublicKey& compiled_in_first_party_key() { return kFirstPartyKey; }

std::string hex32(const PublicKey& bytes) { return public_key_hex(bytes); }

// Hashes the domain text, one zero byte and then the raw key bytes, not their hex form.
std::string publisher_key_fingerprint(const PublicKey& key) {
  Sha256 state;
  state.update(kFingerprintDomain);
  // The explicit length of 1 matters: built from the literal alone, the view would stop at the
  // zero byte and add nothing to the hash.
  state.update(std::string_view("\0", 1));
  state.update(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  return render_sha256_identity(state.finish());
}

// Compares the whole rendered identity byte for byte, so a bare digest without its prefix or one
// in another letter case does not match.
bool is_builtin_fingerprint(std::string_view fingerprint) {
  return publisher_key_fingerprint(kFirstPartyKey) == fingerprint;
}

// Builds the same directory as store_trust_dir on its own; the two must change together.
fs::path trust_anchor_path(const fs::path& store_root, std::string_view fingerprint) {
  return store_root / "trust" / (name_of_identity(fingerprint) + ".toml");
}

fs::path store_packages_dir(const fs::path& root) { return root / "packages"; }
fs::path store_approvals_dir(const fs::path& root) { return root / "approvals"; }
fs::path store_verdicts_dir(const fs::path& root) { return root / "verdicts"; }
fs::path store_trust_dir(const fs::path& root) { return root / "trust"; }
fs::path store_updates_dir(const fs::path& root) { return root / "updates"; }
fs::path store_links_dir(const fs::path& root) { return root / "links"; }
fs::path store_package_path(const fs::path& root, std::string_view digest) {
  return store_packages_dir(root) / (name_of_identity(digest) + ".qar");
}
// Shares its stem with store_package_path, so a signature lies beside its package and differs in
// the extension alone.
fs::path store_signature_path(const fs::path& root, std::string_view digest) {
  return store_packages_dir(root) / (name_of_identity(digest) + ".qars");
}
fs::path store_verdict_path(const fs::path& root, std::string_view digest) {
  return store_verdicts_dir(root) / (name_of_identity(digest) + ".toml");
}

StoreResult<std::string> read_detached_signature(const fs::path& path, std::string_view label) {
  // Read past the format's own size so that an oversized file is judged
  // malformed by the signature reader, not missing.
  auto bytes = store_records::read_record_file(path, 65536);
  // Any failed read ends here, not just an absent file; the root cause in the text tells them
  // apart.
  if (!bytes.ok())
    return StoreRefusal{
        "signature_missing",
        fmt::format("{} has no detached signature at {}: {}. Unsigned packages are refused and "
                    "there is no flag that accepts one \xE2\x80\x94 {}",
                    label, path.string(), bytes.error().root_cause(), kUnsignedPackageHint)};
  return std::move(bytes).value();
}

StoreRefusal signature_refusal(const SignatureRefusal& refusal, const fs::path& signature_path) {
  const std::string reason(signature_reason_str(refusal.reason));
  const std::string base = fmt::format("{}: {}", signature_path.string(), refusal_text(refusal));
  switch (refusal.reason) {
    // A signature that fails verification gets no hint about unsigned packages, because one was
    // supplied.
    case SignatureReason::kInvalid:
      return StoreRefusal{reason, base};
    case SignatureReason::kMalformed:
    case SignatureReason::kUntrusted:
      return StoreRefusal{reason, fmt::format("{} \xE2\x80\x94 {}", base, kUnsignedPackageHint)};
  }
  // Reached only by a reason outside the three cases above, so a reason added later still ends in
  // a refusal.
  return StoreRefusal{"archive_refused",
                      fmt::format("{}: signature refusal `{}` \xE2\x80\x94 {}", signature_path.string(),
                                  reason, refusal_text(refusal))};
}

}  // namespace vossik::package
