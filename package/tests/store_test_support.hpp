// A temporary user store, test publisher keys whose seeds the tests hold,
// and a small signed package to install.
#pragma once

#include <stdlib.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/signature.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::package::testing {

namespace fs = std::filesystem;

// Sets or clears an environment variable for a scope, restoring it after.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StoreTempDir {
 public:
  StoreTempDir() {
    std::string pattern = (fs::temp_directory_path() / "vossik-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = fs::canonical(pattern);
  }
  ~StoreTempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline SecretSeed test_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return SecretSeed(bytes);
}

inline PublicKey test_public_key(const SecretSeed& seed) {
  PublicKey pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.bytes().data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

inline std::string signature_for(std::string_view digest, const SecretSeed& seed) {
  const std::vector<SecretSeed> seeds = {seed};
  return write_signature_file(sign_digest(digest, seeds).value());
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The manifest with `extra` appended (a capabilities section, say).
inline std::string demo_package(std::string_view manifest = kValidManifest,
                                std::string_view grammar = "grammar-bytes") {
  std::vector<PackageEntry> entries = {
      {"plugin.toml", std::string(manifest)},
      {"grammar.wasm", std::string(grammar)},
      {"extractor.wasm", "extractor-bytes"},
  };
  return write_container(entries).value();
}

inline std::string digest_of(std::string_view bytes) {
  return package_digest(read_container(bytes).value());
}

// The anchor file text for `key` under `name`.
inline std::string anchor_text(const PublicKey& key, std::string_view name = "test publisher",
                               bool denied = false) {
  TrustAnchor anchor;
  anchor.algorithm = "ed25519";
  anchor.public_key = hex32(key);
  anchor.name = std::string(name);
  anchor.added_at = "1700000000";
  anchor.source = "test";
  anchor.denied = denied;
  return encode_trust_anchor(anchor);
}

inline fs::path write_anchor(const fs::path& store, const PublicKey& key,
                             std::string_view name = "test publisher", bool denied = false) {
  const fs::path path = trust_anchor_path(store, publisher_key_fingerprint(key));
  write_bytes(path, anchor_text(key, name, denied));
  return path;
}

}  // namespace vossik::package::testing
