// Loading and verifying the distribution catalogue, and installing from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vossik/core/fetch.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/package/catalog_load.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/platform/removed_on_signal.hpp"
#include "vossik/platform/unique_fd.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// Leaves the code empty, so catalog_error_text prints the message alone; callers can branch only
// on errors that carry a code.
CatalogError plain(std::string message) { return CatalogError{std::nullopt, std::move(message)}; }
// Keeps the store's refusal reason as the code and its witness as the message, so a signature or
// install refusal stays recognisable to callers.
CatalogError coded(StoreRefusal refusal) { return CatalogError{std::move(refusal.reason), std::move(refusal.witness)}; }

// Empty text counts as blank. The index moves forward inside next_code_point, and env_source
// checks for valid UTF-8 before calling here.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (!core::unicode::is_white_space(core::unicode::next_code_point(text, i))) return false;
  return true;
}

// Unset, invalid UTF-8 and blank values all count as not configured, which lets the caller go on
// to its next source. A usable value is returned as it stands, without trimming.
std::optional<std::string> env_source(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::is_valid_utf8(value) || is_blank(value)) return std::nullopt;
  return std::string(value);
}

// Owns a staging directory and deletes it on scope exit, with a second guard for removal on a
// signal. It must stay alive for as long as files below its path are needed.
class ScopedDir {
 public:
  explicit ScopedDir(fs::path dir) : dir_(std::move(dir)), on_signal_(dir_) {}
  ~ScopedDir() {
    // The error_code overload reports a failed removal through ec, which is dropped here, rather
    // than throwing a filesystem error out of a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  // Must be declared before on_signal_: members are initialised in declaration order, and
  // on_signal_ is built from this path.
  fs::path dir_;
  platform::RemovedOnSignal on_signal_;
};

std::string join_keys(const auto& map) {
  std::string out;
  for (const auto& [key, value] : map) out += (out.empty() ? "" : ", ") + key;
  return out;
}

}  // namespace

// An explicit source wins even if it is empty, since only the environment values are tested for
// blankness. The path variable comes before the URL variable, and nullopt makes
// load_registry_catalog use the embedded catalogue.
std::optional<std::string> registry_catalog_source(const std::optional<std::string>& explicit_source) {
  if (explicit_source) return explicit_source;
  if (auto path = env_source("TAVU_REGISTRY_PATH")) return path;
  return env_source("TAVU_REGISTRY_URL");
}

// Enforces the ceiling twice: first on the size in the metadata, then on the bytes that actually
// arrive, because a file can grow between the two. The caller gets the complete content or an
// error, not a shortened file.
CatalogResult<std::string> read_capped_file(const fs::path& path, std::uint64_t ceiling,
                                            std::string_view ceiling_name, std::string_view what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return plain(fmt::format("reading the {} at {}: {}", what, path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return plain(fmt::format(
        "{} is not a regular file, so it is not a {}. A FIFO or a device would block this read "
        "indefinitely rather than exceed any size bound",
        path.string(), what));
  // A file of exactly the ceiling is accepted; one byte more is refused before it is opened.
  if (static_cast<std::uint64_t>(st.st_size) > ceiling)
    return plain(fmt::format(
        "{} is {} bytes, over the {} ceiling of {} bytes for a {}. The load is refused WHOLE and "
        "nothing was parsed \xE2\x80\x94 a truncated catalog is worse than none, because a reader "
        "cannot tell which rows they did not get",
        path.string(), st.st_size, ceiling_name, ceiling, what));
  // Non-blocking: the file may have been swapped for a FIFO since the stat.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid())
    return plain(fmt::format("opening the {} at {}: {}", what, path.string(), std::strerror(errno)));
  // Repeats the type check on the open descriptor, which cannot be redirected to another file the
  // way the path can.
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return plain(fmt::format(
        "{} is not a regular file, so it is not a {}. A FIFO or a device would block this read "
        "indefinitely rather than exceed any size bound",
        path.string(), what));
  std::string bytes;
  // One spare byte lets an unchanged file reach end of file without growing the buffer: for 10
  // bytes the buffer is 11, the read fills 10 and the next read returns 0. The upper limit is
  // ceiling + 1, enough to prove an excess.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ceiling + 1, static_cast<std::uint64_t>(st.st_size) + 1)));
  std::size_t got = 0;
  while (true) {
    // The file was larger than its metadata said. With a ceiling of 100 and a declared size of 10,
    // the buffer grows 11, 23, 47, 95, 101; once 101 bytes are filled the loop ends and the check
    // below refuses the file.
    if (got == bytes.size()) {
      if (got > ceiling) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 1, static_cast<std::size_t>(ceiling + 1)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // An interrupted read has transferred nothing, so it is repeated at the same offset.
      if (errno == EINTR) continue;
      return plain(fmt::format("reading the {} at {}: {}", what, path.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail, which would otherwise reach the digest and the parser as zero bytes.
  bytes.resize(got);
  if (got > ceiling)
    return plain(fmt::format(
        "{} yielded at least {} bytes, over the {} ceiling of {} bytes for a {} \xE2\x80\x94 the size "
        "its metadata declared was not the size it read. The load is refused WHOLE and nothing was "
        "parsed",
        path.string(), ceiling + 1, ceiling_name, ceiling, what));
  return bytes;
}

// Hashes the exact catalogue bytes, then checks the signature file against the rendered digest
// using the keys in the store's trust set. On success it returns the fingerprint of the key that
// verified; source is used only in refusals.
StoreResult<std::string> verify_catalog_signature(const Store& store, std::string_view catalog_bytes,
                                                  std::string_view signature_bytes, std::string_view source) {
  auto file = read_signature_file(signature_bytes);
  if (!file.ok()) return signature_refusal(file.error(), fs::path(std::string(source)));
  Sha256 state;
  state.update(catalog_bytes);
  const std::string digest = render_sha256_identity(state.finish());
  const TrustSet set = store.trust_set();
  auto verified = verify_signatures(file.value(), digest, trusted_public_keys(set));
  if (!verified.ok()) return signature_refusal(verified.error(), fs::path(std::string(source)));
  return publisher_key_fingerprint(verified.value());
}

// Checks encoding, then structure, then the catalogue's own rules, and stops at the first failure.
// It knows nothing about signatures, so callers with outside bytes must run
// verify_catalog_signature first.
CatalogResult<core::RegistryCatalog> parse_registry_catalog(std::string_view bytes, std::string_view source) {
  if (!platform::is_valid_utf8(bytes))
    return plain(fmt::format("the registry catalog from {} is not UTF-8: invalid UTF-8 sequence", source));
  auto read = core::read_catalog(bytes);
  if (!read.catalog)
    return plain(fmt::format("deserializing registry catalog from {}: {}", source, read.error->to_string()));
  if (auto refused = core::validate_registry_catalog(*read.catalog))
    return plain(fmt::format("invalid registry catalog from {}: {}", source, *refused));
  return std::move(*read.catalog);
}

// Runs the same read and validation steps on the built-in text. There is no signature step here,
// which is why load_registry_catalog reports no fingerprint for this source.
CatalogResult<core::RegistryCatalog> embedded_registry_catalog() {
  auto read = core::read_catalog(core::embedded_catalog_text());
  if (!read.catalog)
    return plain(fmt::format("parsing embedded distribution registry catalog: {}", read.error->to_string()));
  if (auto refused = core::validate_registry_catalog(*read.catalog))
    return plain(fmt::format("invalid embedded registry: {}", *refused));
  return std::move(*read.catalog);
}

// Reads both files into memory, verifies, and only then parses. The parser gets the same buffer
// that was verified, with no second read of the file in between, so a later change on disk cannot
// slip in.
CatalogResult<CatalogLoad> fetch_catalog_with_signature(const Store& store, const std::string& path) {
  auto bytes = read_capped_file(path, core::MAX_CATALOG_BYTES, "MAX_CATALOG_BYTES", "distribution registry catalog");
  if (!bytes.ok()) return std::move(bytes).error();
  const std::string signature_path = path + ".sig";
  struct stat st;
  // Tested separately because read_capped_file returns errors without a code, and a missing
  // signature has to be recognisable as signature_missing.
  if (::stat(signature_path.c_str(), &st) != 0)
    return CatalogError{
        "signature_missing",
        fmt::format("the distribution registry catalog at {} has no detached signature beside it. "
                    "This build looked for exactly {} and found nothing. A catalog decides which "
                    "package bytes are fetched and which digest they are pinned to, so an UNSIGNED "
                    "one is not a weaker catalog, it is a different question answered by whoever "
                    "wrote that directory \xE2\x80\x94 and there is no flag that accepts one. Copy "
                    "the `.sig` the release publishes beside the `.json`, or {}",
                    path, signature_path, kUnsignedPackageHint)};
  auto signature = read_capped_file(signature_path, core::MAX_SIGNATURE_FETCH_BYTES, "MAX_SIGNATURE_FETCH_BYTES",
                                    "detached catalog signature");
  if (!signature.ok()) return std::move(signature).error();
  auto fingerprint = verify_catalog_signature(store, bytes.value(), signature.value(), path);
  if (!fingerprint.ok()) return coded(std::move(fingerprint).error());
  auto catalog = parse_registry_catalog(bytes.value(), path);
  if (!catalog.ok()) return std::move(catalog).error();
  return CatalogLoad{std::move(catalog).value(), path, std::move(fingerprint).value(), signature_path,
                     bytes.value().size()};
}

// Gives "signature_missing: <message>" for an error with a code and just the message for one
// without.
std::string catalog_error_text(const CatalogError& error) {
  return error.code ? *error.code + ": " + error.message : error.message;
}

// Chooses between three routes: the embedded text, a local file with its signature beside it, or a
// URL that is first downloaded into a staging directory. The two outside routes verify before they
// parse.
CatalogResult<CatalogLoad> load_registry_catalog(const Store& store,
                                                 const std::optional<std::string>& explicit_source) {
  const auto source = registry_catalog_source(explicit_source);
  if (!source) {
    auto catalog = embedded_registry_catalog();
    if (!catalog.ok()) return std::move(catalog).error();
    // The two empty fields are the fingerprint and the signature location, neither of which exists
    // for the embedded catalogue.
    return CatalogLoad{std::move(catalog).value(), "embedded", std::nullopt, std::nullopt,
                       core::embedded_catalog_text().size()};
  }
  if (!core::is_http_url(*source)) return fetch_catalog_with_signature(store, *source);

  auto dir = core::create_private_temp_dir("vossik-reg-");
  if (!dir.ok())
    return plain(fmt::format("creating staging directory {}: {}", dir.error().message(), dir.error().root_cause()));
  // From here on, each return path removes the directory. That is fine for the result, because the
  // bytes are held in memory and the reported locations are the URLs, not the staged files.
  const ScopedDir staging(dir.value());
  const fs::path catalog_file = staging.path() / "registry.json";
  const fs::path signature_file = staging.path() / "registry.json.sig";
  auto fetched = core::fetch_to_file_capped(*source, catalog_file, core::MAX_CATALOG_BYTES);
  if (!fetched.ok()) return plain(core::describe_fetch_error(fetched.error()));
  auto bytes = read_capped_file(catalog_file, core::MAX_CATALOG_BYTES, "MAX_CATALOG_BYTES", "distribution registry catalog");
  if (!bytes.ok()) return std::move(bytes).error();
  const std::string signature_url = *source + ".sig";
  auto fetched_sig = core::fetch_to_file_capped(signature_url, signature_file, core::MAX_SIGNATURE_FETCH_BYTES);
  if (!fetched_sig.ok()) {
    // Only a 404 or 410 is a clear answer that the signature is not there. A timeout or a server
    // error says nothing about that, so it stays an ordinary fetch error without the
    // signature_missing code.
    const auto& failure = fetched_sig.error().failure;
    if (failure.kind == core::FetchFailure::Kind::kStatus && (failure.status == 404 || failure.status == 410))
      return CatalogError{
          "signature_missing",
          fmt::format("the distribution registry catalog at {} has no detached signature. This build "
                      "fetched exactly {} and the server answered that it is not there. A catalog "
                      "decides which package bytes are fetched and which digest they are pinned to, "
                      "so an UNSIGNED one is not a weaker catalog, it is a different question "
                      "answered by whoever controls that URL \xE2\x80\x94 and there is no flag that "
                      "accepts one",
                      *source, signature_url)};
    return plain(core::describe_fetch_error(fetched_sig.error()));
  }
  auto signature = read_capped_file(signature_file, core::MAX_SIGNATURE_FETCH_BYTES, "MAX_SIGNATURE_FETCH_BYTES",
                                    "detached catalog signature");
  if (!signature.ok()) return std::move(signature).error();
  // As on the local route, verification comes before parsing and works on the same buffer.
  auto fingerprint = verify_catalog_signature(store, bytes.value(), signature.value(), *source);
  if (!fingerprint.ok()) return coded(std::move(fingerprint).error());
  auto catalog = parse_registry_catalog(bytes.value(), *source);
  if (!catalog.ok()) return std::move(catalog).error();
  return CatalogLoad{std::move(catalog).value(), *source, std::move(fingerprint).value(), signature_url,
                     bytes.value().size()};
}

// For callers that need only the entries; source, fingerprint and size are discarded after the
// full load has succeeded.
CatalogResult<core::RegistryCatalog> registry_catalog(const Store& store,
                                                      const std::optional<std::string>& explicit_source) {
  auto load = load_registry_catalog(store, explicit_source);
  if (!load.ok()) return std::move(load).error();
  return std::move(load).value().catalog;
}

// Splits at the first "@". The pointers in the result refer into the catalogue passed in, so that
// catalogue must outlive the result and must not be changed meanwhile.
CatalogResult<CatalogVersion> find_catalog_version(const core::RegistryCatalog& catalog, std::string_view spec) {
  const auto at = spec.find('@');
  const std::string id(spec.substr(0, at));
  const auto entry = catalog.plugins.find(id);
  if (entry == catalog.plugins.end())
    return plain(fmt::format("package `{}` is not found in the registry catalog. Available packages: {}", id,
                             catalog.plugins.empty() ? std::string("(none)") : join_keys(catalog.plugins)));
  const std::string version = at == std::string_view::npos ? entry->second.latest_version
                                                           : std::string(spec.substr(at + 1));
  const auto found = entry->second.versions.find(version);
  if (found == entry->second.versions.end())
    return plain(fmt::format("version `{}` not found for package `{}` in registry. Available versions: {}",
                             version, id, join_keys(entry->second.versions)));
  return CatalogVersion{&entry->second, &found->second, version};
}

// Looks at the id only: "demo@9" gives true when demo is listed, even if it has no version 9.
bool catalog_has_plugin(const core::RegistryCatalog& catalog, std::string_view spec) {
  return catalog.plugins.contains(std::string(spec.substr(0, spec.find('@'))));
}

// Resolves the spec, downloads the package, reads it under the size ceiling and hands the bytes to
// the store together with the digest the catalogue pins.
CatalogResult<OpenedPackage> install_from_registry(const Store& store, const core::RegistryCatalog& catalog,
                                                   std::string_view spec) {
  auto found = find_catalog_version(catalog, spec);
  if (!found.ok()) return std::move(found).error();
  const core::PluginVersionEntry& version = *found.value().version;
  // Checked before the download, so a malformed catalogue entry costs no network traffic.
  if (!parse_package_digest(version.package_digest))
    return plain(fmt::format("registry entry for `{}` specifies invalid package_digest '{}'", spec,
                             version.package_digest));
  auto fetched = core::fetch_package(version.url, version.signature_url);
  if (!fetched.ok()) return plain(core::describe_fetch_error(fetched.error()));
  auto bytes = read_capped_file(fetched.value().package_file(), core::MAX_PACKAGE_BYTES, "MAX_PACKAGE_BYTES",
                                "plugin package");
  if (!bytes.ok()) return std::move(bytes).error();
  auto installed = store.install(fetched.value().package_file(), bytes.value(), version.package_digest);
  if (!installed.ok()) return coded(std::move(installed).error());
  return std::move(installed).value();
}

// Classifies text that has already been resolved. The environment is not consulted here, so a
// caller wanting those settings has to go through registry_catalog_source first.
RegistrySource registry_source_of(const std::optional<std::string>& source_text) {
  if (!source_text) return RegistrySource{RegistrySource::Kind::kBuiltin, ""};
  if (core::is_http_url(*source_text)) return RegistrySource{RegistrySource::Kind::kUrl, *source_text};
  return RegistrySource{RegistrySource::Kind::kPath, *source_text};
}

// Returns the source along with the catalogue or error, so a caller can name where it looked in
// either case. Built-in and path sources are really loaded; a URL always produces an error note
// without network access.
std::pair<CatalogResult<core::RegistryCatalog>, RegistrySource> registry_url_not_fetched_note(
    const Store& store, RegistrySource source) {
  switch (source.kind) {
    case RegistrySource::Kind::kBuiltin:
      return {embedded_registry_catalog(), std::move(source)};
    case RegistrySource::Kind::kPath: {
      auto load = fetch_catalog_with_signature(store, source.text);
      if (!load.ok()) return {std::move(load).error(), std::move(source)};
      return {std::move(load).value().catalog, std::move(source)};
    }
    case RegistrySource::Kind::kUrl:
      break;
  }
  // Built before the return because it reads source.text, which the return statement moves away.
  CatalogError note = plain(fmt::format(
      "a registry catalog URL is configured ({}) and this surface does not fetch it. A status reader "
      "that timed out would report LESS than one that never looked, so the URL is NAMED and not read. "
      "Run `vossik plugin catalog {}` to fetch and verify it",
      source.text, source.text));
  return {std::move(note), std::move(source)};
}

}  // namespace vossik::package
