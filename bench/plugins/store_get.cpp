// The user store's load path: `Store::get` of a 20 MiB package with 20 trust
// anchors on disk (bounded read, digest, signature, trust-set load, open),
// `TrustSet::load` alone with 20 and with 200 anchors, and
// `validate_registry_catalog` over 2,000 packages of 5 versions each. Each
// figure is printed beside its goal as a ratio, and `Store::get` beside the
// raw SHA-256 rate of the same bytes measured in the same run.

#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/bench_support.hpp"
#include "vossik/core/catalog.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/signature.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/package_signing.hpp"

namespace {

using namespace vossik::package;
using bench::check;
using bench::Clock;
using bench::median;
using bench::ms_since;
namespace fs = std::filesystem;

// Deterministic seeds that differ for n from 0 to 65535, since only the low 16 bits of n are used.
// For n = 1000 the first two bytes are 232 and 3 (3 * 256 + 232) and the other thirty stay 1.
SecretSeed seed_of(int n) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(1);
  bytes[0] = static_cast<std::uint8_t>(n & 0xff);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return SecretSeed(bytes);
}

PublicKey key_of(const SecretSeed& seed) { return vossik::testing::test_public_key(seed); }

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Anchor seeds start at 1000, away from the first-party seed 7. The path follows from the key, so
// a second call with a larger count rewrites the earlier anchors and adds the rest.
void write_anchors(const fs::path& store, int count) {
  for (int i = 0; i < count; ++i) {
    TrustAnchor anchor{1, "ed25519", hex32(key_of(seed_of(1000 + i))),
                       "publisher " + std::to_string(i), "0", "bench", false, false};
    write(trust_anchor_path(store, publisher_key_fingerprint(key_of(seed_of(1000 + i)))),
          encode_trust_anchor(anchor));
  }
}

std::string filler(std::size_t bytes) {
  std::string out(bytes, '\0');
  // A xorshift generator: the start value must not be zero, because zero would map to itself and
  // fill the buffer with zeros. The same size gives the same bytes in every run.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A ratio of 1 or less is within the goal: 125 ms against 250 ms prints 0.500.
void report(const char* what, double measured_ms, double goal_ms) {
  std::printf("%-44s %9.2f ms  goal %7.1f ms  ratio %.3f (%s)\n", what, measured_ms, goal_ms,
              measured_ms / goal_ms, measured_ms <= goal_ms ? "within" : "OVER");
}

// Builds the JSON by hand, with a comma before each entry but the first.
std::string catalog_text(int packages, int versions) {
  const std::string fp = "sha256:" + std::string(64, 'f');
  std::string out = R"({"schema_version": 1, "vossik": {"version": "1", "tag": "v1", "binaries": [], "platforms": {"state": "unmeasured", "reason": "bench"}}, "plugins": {)";
  for (int p = 0; p < packages; ++p) {
    const std::string id = "bench.p" + std::to_string(p);
    out += (p ? ", \"" : "\"") + id + R"(": {"id": ")" + id + R"(", "claims": ["x"], "publisher": {"name": "B", "fingerprint": ")" + fp +
           R"("}, "latest_version": "1.0.0", "versions": {)";
    for (int v = 0; v < versions; ++v) {
      // 63 letters plus the digit of v make the 64 hex digits of a SHA-256, which holds only while
      // v is a single digit: `versions` may be 10 at most.
      const std::string digest = "sha256:" + std::string(63, 'a') + std::to_string(v);
      out += (v ? ", \"" : "\"") + std::to_string(1 + v) + R"(.0.0": {"package_digest": ")" + digest +
             R"(", "extraction_identity": ")" + digest + R"(", "archive": "a.qar", "signature": "a.qars", "url": "https://x/a.qar", "signature_url": "https://x/a.qars", "derived_names": false})";
    }
    // Closes the package's versions and the package; the pair added on return closes "plugins" and
    // the document.
    out += "}}";
  }
  return out + "}}";
}

}  // namespace

int main() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  check(sodium_init() >= 0, "sodium_init");
  // mkdtemp replaces the X's in this string in place, so `dir` can be set only after the call.
  std::string pattern = (fs::temp_directory_path() / "vossik-bench-store-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path dir = pattern;
  const SecretSeed first_party = seed_of(7);
  // The store's first-party key comes from the same seed that signs the package below.
  const Store store(dir / "store", key_of(first_party));

  const std::string manifest = vossik::testing::demo_manifest("bench.lang", "bench");
  const std::string bytes = write_container({{"plugin.toml", manifest},
                                             {"grammar.wasm", filler(16u << 20)},
                                             {"extractor.wasm", filler(4u << 20)}})
                                .value();
  // The digest is computed from the container as read back, not from the raw archive bytes.
  const std::string digest = package_digest(read_container(bytes).value());
  const fs::path source = dir / "bench.qar";
  write(source, bytes);
  const std::vector<SecretSeed> seeds = {first_party};
  // The signature sits beside the archive under the same name plus "s": bench.qar and bench.qars.
  // Both are written before install is given the path.
  write(source.string() + "s", write_signature_file(sign_digest(digest, seeds).value()));
  check(store.install(source, bytes, digest).ok(), "install");
  write_anchors(store.root(), 19);  // with the first-party key: 20 keys

  std::vector<double> sha, get, load20;
  // The three measurements take turns within a round, so a slow spell of the machine touches them
  // alike and the ratio to SHA-256 stays meaningful.
  for (int i = 0; i < 7; ++i) {
    auto t = Clock::now();
    Sha256 state;
    state.update(bytes);
    (void)state.finish();
    sha.push_back(ms_since(t));
    t = Clock::now();
    check(store.get(digest).ok(), "get");
    get.push_back(ms_since(t));
    t = Clock::now();
    // The size check shows that no anchor was dropped, which would make the load look faster than
    // it is.
    check(TrustSet::load(store.root(), store.first_party_key()).entries.size() == 20, "load 20");
    load20.push_back(ms_since(t));
  }
  // Has to follow the loop above, whose figures are for 20 keys. 199 anchors and the first-party
  // key make 200.
  write_anchors(store.root(), 199);
  std::vector<double> load200;
  for (int i = 0; i < 7; ++i) {
    const auto t = Clock::now();
    check(TrustSet::load(store.root(), store.first_party_key()).entries.size() == 200, "load 200");
    load200.push_back(ms_since(t));
  }

  const std::string text = catalog_text(2000, 5);
  // Parsing the text is done once, outside the clock; the loop times validation alone.
  auto read = vossik::core::read_catalog(text);
  check(read.catalog.has_value(), "read catalogue");
  std::vector<double> validate;
  for (int i = 0; i < 7; ++i) {
    const auto t = Clock::now();
    // An empty result means the catalogue is valid, so every rule was run over the full input.
    check(!vossik::core::validate_registry_catalog(*read.catalog).has_value(), "validate");
    validate.push_back(ms_since(t));
  }

  std::printf("Store::get of a 20 MiB package, 20 anchors; medians of 7\n");
  report("Store::get (20 MiB, 20 anchors)", median(get), 250);
  std::printf("%-44s %9.2f ms  (Store::get / SHA-256 ratio %.2f)\n", "SHA-256 of the same 20 MiB", median(sha),
              median(get) / median(sha));
  report("TrustSet::load, 20 anchors", median(load20), 5);
  std::printf("%-44s %9.2f ms  (%.3f ms per anchor)\n", "TrustSet::load, 200 anchors", median(load200),
              median(load200) / 200);
  report("validate_registry_catalog, 2000 x 5", median(validate), 50);
  // With an error_code a failed cleanup can't throw after the results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
