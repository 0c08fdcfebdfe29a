// Opening a 20 MiB plug-in package: the container read, the package digest
// and the signature check (8 records, the trusted key last), then the whole
// manifest read and the extraction identity, each beside the raw SHA-256
// rate of the same bytes measured in the same run. Payloads are hashed from
// their views in the input, never copied: a child copy of this program
// opens the package from a file and reports how far its peak resident size
// grew beyond the file's bytes.
//
//   bench_package_open                 the comparison
//   bench_package_open --open <file>   (the child) open once, print the growth

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../common/bench_support.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/package/manifest.hpp"
#include "vossik/package/signature.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/testing/demo_package.hpp"

namespace {

using namespace vossik::package;
using bench::check;
using bench::Clock;
using bench::peak_kib;

// A 32-bit xorshift stream cut to its low byte. The same size and seed give the same string, so
// the package has the same payloads in each run. The + 1 keeps seed 0 from giving state 0, which
// the shifts and xors would never leave.
std::string filler(std::size_t bytes, unsigned seed) {
  std::string out(bytes, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Sizes: 15 MiB and 4 MiB of modules, 4 queries of 8 KiB and 200 fixtures of 4 KiB come to about
// 19.8 MiB before the manifest and framing. With the license and the manifest that makes 208
// entries.
std::vector<PackageEntry> bench_entries() {
  std::string manifest = vossik::testing::demo_manifest("bench.lang", "bench");
  std::vector<PackageEntry> entries = {{"grammar.wasm", filler(15 << 20, 1)},
                                       {"extractor.wasm", filler(4 << 20, 2)},
                                       {"LICENSE", "MIT\n"}};
  // The query seeds 10 to 13 stay clear of the modules' 1 and 2 and the fixtures' 100 to 299, so
  // no two payloads start from the same state.
  for (int i = 0; i < 4; ++i)
    entries.push_back({"queries/q" + std::to_string(i) + ".scm", filler(8192, 10 + i)});
  for (int i = 0; i < 200; ++i) {
    const std::string path = "fixtures/f" + std::to_string(i) + ".bench";
    // Each fixture is listed in the manifest as well as packed, which gives the manifest read 200
    // tables to parse.
    manifest += "[[fixtures]]\ninput = \"" + path + "\"\n";
    entries.push_back({path, filler(4096, 100 + i)});
  }
  // The manifest goes in last because the entry takes a copy and the loop above is still appending
  // to the text.
  entries.push_back({"plugin.toml", manifest});
  return entries;
}

// The median of `runs` timings of `work`, in milliseconds.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // There is no warm-up run: the first, cold run is one of the timings and the median keeps it
    // from setting the figure.
    work();
    ms.push_back(bench::ms_since(start));
  }
  return bench::median(ms);
}

// Digest, manifest and extraction identity: the whole open.
std::string open_package(std::string_view bytes) {
  auto container = read_container(bytes);
  check(container.ok(), "read_container");
  const std::string digest = package_digest(*container);
  auto manifest = read_package_manifest(*container);
  check(manifest.ok(), "read_package_manifest");
  auto identity = compute_extraction_identity(*manifest, *container);
  check(identity.ok(), "compute_extraction_identity");
  // Both results leave in one string, whose length the child prints.
  return digest + *identity;
}

// The peak never falls, so the first reading must come after the file is in memory: the difference
// is then only what opening added. Peaks of 30720 and 31744 KiB mean 1024 KiB of growth.
int child_open(const char* file) {
  auto bytes = vossik::platform::read_regular_file_capped(file, 1u << 30);
  check(bytes.ok(), "reading the package file");
  const long before = peak_kib();
  const std::string result = open_package(*bytes);
  const long after = peak_kib();
  std::printf("%ld %ld %zu\n", before, after, result.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Any other argument list, such as --open without a file, runs the comparison.
  if (argc == 3 && std::string(argv[1]) == "--open") return child_open(argv[2]);

  const auto packed = write_container(bench_entries());
  check(packed.ok(), "write_container");
  // A reference into packed, which therefore has to live as long as the timed lambdas use it.
  const std::string& bytes = *packed;
  const double mb = static_cast<double>(bytes.size()) / (1 << 20);

  // Seed i is 32 bytes of the value i, so the eight signers differ from each other and are the
  // same in each run.
  std::vector<SecretSeed> seeds;
  for (int i = 1; i <= 8; ++i) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(static_cast<std::uint8_t>(i));
    seeds.emplace_back(seed);
  }
  const std::string digest_text = package_digest(*read_container(bytes));
  const auto signed_file = sign_digest(digest_text, seeds);
  check(signed_file.ok(), "sign_digest");
  const std::string signature_bytes = write_signature_file(*signed_file);
  const std::vector<PublicKey> trusted = {signed_file->records.back().public_key};

  const int runs = 9;
  // One hash over the whole container, framing included; it is the divisor of both ratios printed
  // below.
  const double sha_ms = median_ms(runs, [&] {
    Sha256 state;
    state.update(bytes);
    (void)state.finish();
  });
  // Each run starts again from the raw bytes and the raw signature file, so parsing both is part
  // of the time. Signing is not.
  const double verify_ms = median_ms(runs, [&] {
    auto container = read_container(bytes);
    check(container.ok(), "read_container");
    const std::string digest = package_digest(*container);
    auto file = read_signature_file(signature_bytes);
    check(file.ok(), "read_signature_file");
    check(verify_signatures(*file, digest, trusted).ok(), "verify_signatures");
  });
  // This repeats the container read and the digest but checks no signatures, so the two figures
  // overlap and must not be added up.
  const double open_ms = median_ms(runs, [&] { (void)open_package(bytes); });

  std::printf("package of %.1f MiB (%zu entries), median of %d runs%s\n", mb,
              read_container(bytes)->entries.size(), runs,
#ifdef NDEBUG
              ""
#else
              " (a Debug build of our code; libsodium is optimised either way)"
#endif
  );
  // MB here is MiB: 20 MiB in 10 ms prints as 2000 MB/s.
  std::printf("  raw SHA-256 of the bytes          %7.1f ms  %7.1f MB/s\n", sha_ms, mb / sha_ms * 1000);
  std::printf("  container + digest + signatures   %7.1f ms  %7.1f MB/s  %.2fx the raw hash  (goal 100 ms: %s)\n",
              verify_ms, mb / verify_ms * 1000, verify_ms / sha_ms, verify_ms <= 100 ? "met" : "MISSED");
  std::printf("  full open (+ manifest, identity)  %7.1f ms  %7.1f MB/s  %.2fx the raw hash  (goal 200 ms: %s)\n",
              open_ms, mb / open_ms * 1000, open_ms / sha_ms, open_ms <= 200 ? "met" : "MISSED");

  // The process id in the name keeps runs at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vossik-bench-package-" + std::to_string(getpid()) + ".qar");
  check(vossik::platform::write_file_atomic(file, bytes).ok(), "writing the package file");
  vossik::platform::SpawnOptions options;
  // The link names the binary now running, so the child is the same build.
  options.argv = {"/proc/self/exe", "--open", file.string()};
  options.stdout_mode = vossik::platform::StdioMode::kPipe;
  auto child = vossik::platform::spawn_process(options);
  check(child.ok(), "spawning the open child");
  // The pipe is drained before the wait, so the child cannot block on a full pipe while this
  // process waits for it.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  (void)child->wait();
  // The child opens the file by name, so it is removed only after the wait.
  std::filesystem::remove(file);
  long before_kib = -1, after_kib = -1;
  // Only the first two of the child's three numbers are read; if none can be parsed, both stay at
  // -1.
  std::sscanf(out.c_str(), "%ld %ld", &before_kib, &after_kib);
  // Growth of 512 KiB on a 20 MiB input prints as 0.50 MiB more and 0.025x.
  std::printf("  peak resident size of a process that read the file: %.1f MiB; after opening it: %.1f MiB "
              "(%.2f MiB more, %.3fx the input)\n",
              before_kib / 1024.0, after_kib / 1024.0, (after_kib - before_kib) / 1024.0,
              (after_kib - before_kib) / 1024.0 / mb);
  return 0;
}
