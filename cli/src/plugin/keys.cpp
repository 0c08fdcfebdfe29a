// `vossik plugin key generate`, `key fingerprint` and `sign`: publisher key
// files and detached signatures.
//
// `key generate` never replaces an existing file: each key file is written
// to a private temporary file (created exclusively, never through a link,
// with its final mode) and moved into place with a no-replace rename, so a
// file or link that appears at OUT after the check is refused, not
// overwritten or followed. Seeds live in `SecretSeed`, which wipes itself.
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "plugin/key_files_internal.hpp"
#include "plugin/plugin_internal.hpp"
#include "plugin/report_internal.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/signature.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/random.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

// Turns random seeds into key files, key files back into keys, and file digests into signature
// files. Generation draws a seed, derives the public key and writes both through write_new_file;
// signing computes a digest, reads the seed and writes through replace_write. The two writers
// treat an existing target in opposite ways: the first refuses it, the second replaces it. Both
// take their temporary name from replace_temp_path, which stays in the target's directory, so the
// final rename does not cross directories. Labelled output follows the reads and writes, so a
// command that fails in them prints none of it.
const std::string_view kTrustEffectText =
    "signature verification is ON at both doors of the store: a package installs and loads only while a key that "
    "signed it is TRUSTED \xE2\x80\x94 anchored here, or compiled into this build (`plugin trust list` marks those "
    "[BUILTIN]) \xE2\x80\x94 and `plugin trust remove` stops either kind at the NEXT LOAD, because `Store::get` "
    "re-checks rather than remembering the install";

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid just for characters that passed is_lower_hex: digits sort before letters in ASCII, so one
// comparison separates '7' (7) from 'c' (12).
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// 32 bytes become 64 digits and a newline, 65 bytes in all, which fits the 96-byte limit of
// read_key_file.
std::string hex_line(const std::array<std::uint8_t, 32>& bytes) { return platform::to_hex(bytes) + "\n"; }

// Whether anything, a dangling link included, is at `path`.
bool path_exists_nofollow(const fs::path& path) {
  struct stat st {};
  // lstat looks at a link itself, where stat would follow it and report a dangling one as absent.
  // Any lstat failure counts as "nothing there", so this is an early check and the no-replace
  // rename in write_new_file has the last word.
  return ::lstat(path.c_str(), &st) == 0;
}

Error already_exists(const fs::path& path) {
  return Error(path_display_string(path) +
               " already exists. Overwriting a secret key destroys every signature made with it and there is no "
               "--force for that");
}

// Writes `bytes` to a new temporary file beside `target` and moves it there
// only if nothing is at `target` yet.
Status write_new_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  // For acme.key the temporary is acme.tmp, and for acme.key.pub it is acme.key.tmp, so the two
  // files of a key pair use different names.
  const fs::path temp = replace_temp_path(target);
  ::unlink(temp.c_str());  // a stale temporary from an interrupted run
  auto fd = platform::create_private_file(temp, mode);
  if (!fd.ok()) return std::move(fd).error().context("writing " + path_display_string(temp));
  // The guard closes the descriptor on the early error returns below.
  platform::UniqueFd file = std::move(fd).value();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked. If it takes 40 of 65, the next round starts at offset
    // 40 with 25 left. A call interrupted before writing anything is repeated.
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because the unlink that follows can overwrite errno.
      const int err = errno;
      ::unlink(temp.c_str());
      return Error::from_errno("writing " + path_display_string(temp), err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the file gets its final name, so a crash after the rename should
  // not leave a named but empty key. close is checked too, since it can report a late write error;
  // release() hands the descriptor over so the guard does not close it a second time. If fsync
  // fails, close is skipped here and the guard does it.
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::from_errno("writing " + path_display_string(temp), err);
  }
  // Checks for a target and moves the file in one kernel step. A plain rename would silently
  // replace a key that appeared after key_generate's early check.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    // Gives the same message as the early check, so the user sees one refusal whichever of the two
    // caught the file.
    if (err == EEXIST) return already_exists(target);
    return Error("renaming into " + path_display_string(target) + ": " + std::strerror(err), err);
  }
  return {};
}

Status key_generate(const fs::path& out_path, std::ostream& out) {
  // Appended to the whole name, not swapped for the extension: acme.key gives acme.key.pub.
  const fs::path pub = fs::path(out_path.native() + ".pub");
  // Both paths are checked before a seed is drawn, so a leftover .pub file stops the command
  // before a secret key is written.
  for (const fs::path& p : {out_path, pub}) {
    if (path_exists_nofollow(p)) return already_exists(p);
  }
  package::SecretSeed seed;
  if (auto drawn = platform::random_bytes(seed.bytes()); !drawn.ok())
    return std::move(drawn).error().context("reading the operating system's CSPRNG");
  if (sodium_is_zero(seed.bytes().data(), seed.bytes().size()))
    return Error("the operating system's CSPRNG returned 32 zero bytes; refusing to make a key");
  package::PublicKey public_key{};
  {
    // libsodium's expanded secret key contains the seed itself, so this buffer is as sensitive as
    // the seed. It is zeroed on both the failure and the success path, through sodium_memzero
    // because the compiler may drop an ordinary memset on a buffer about to die.
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    if (crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.bytes().data()) != 0) {
      sodium_memzero(secret.data(), secret.size());
      return Error("deriving the public key of the seed failed");
    }
    sodium_memzero(secret.data(), secret.size());
  }
  const std::string fingerprint = package::publisher_key_fingerprint(public_key);
  {
    std::string secret_text = hex_line(seed.bytes());
    // The status is kept and returned after the wipe below. Wrapping this call in VOSSIK_TRY
    // directly would leave the hex text of the seed in memory when the write fails.
    Status written = write_new_file(out_path, secret_text, 0600);
    sodium_memzero(secret_text.data(), secret_text.size());
    VOSSIK_TRY(written);
  }
  VOSSIK_TRY(write_new_file(pub, hex_line(public_key), 0644));

  print_labelled(out, "secret_key", path_display_string(out_path));
  print_labelled(out, "public_key", path_display_string(pub));
  print_labelled(out, "key_fingerprint", fingerprint);
  print_labelled(out, "anchor_with",
                 fmt::format("vossik plugin trust add {} --fingerprint {} --name \"<what you call this publisher>\"",
                             path_display_string(pub), fingerprint));
  print_labelled(out, "secret_key_warning",
                 path_display_string(out_path) +
                     " is a SECRET. It is 0600 on unix and nothing here backs it up; anyone holding it can sign "
                     "packages that verify under this fingerprint");
  print_labelled(out, "note", kTrustEffectText);
  return {};
}

Status key_fingerprint(const fs::path& file, std::ostream& out) {
  // Reading also validates, so a file that does not hold 64 lower-case hex digits fails before a
  // fingerprint is printed.
  VOSSIK_TRY_ASSIGN(package::PublicKey key, read_public_key_file(file));
  print_labelled(out, "public_key", path_display_string(file));
  print_labelled(out, "key_fingerprint", package::publisher_key_fingerprint(key));
  print_labelled(out, "note",
                 "nothing was written. A fingerprint you compute from the file in front of you agrees with itself "
                 "and proves nothing; it is evidence only against one that reached you by a different channel, "
                 "which is why `trust add --fingerprint` is mandatory");
  return {};
}

// SHA-256 of a whole file, streamed.
Result<std::string> raw_file_digest(const fs::path& path) {
  const std::string shown = path_display_string(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::from_errno("reading " + shown, errno);
  // Opening a directory read-only succeeds on Linux and the first read then fails, so the case is
  // caught early with a clear message.
  if (S_ISDIR(st.st_mode)) return Error("reading " + shown + ": Is a directory", EISDIR);
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; for regular files
  // it has no effect on reads.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::from_errno("reading " + shown, errno);
  package::Sha256 hash;
  // Hashing in 64 KiB pieces keeps memory use constant whatever the file size; this path does not
  // apply the package size limit.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("reading " + shown, errno);
    if (n == 0) break;
    hash.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return package::render_sha256_identity(hash.finish());
}

Status sign(const PluginCommand::Sign& command, std::ostream& out) {
  std::string digest;
  // A raw file is hashed byte for byte and need not be a package. Otherwise the file must parse as
  // a package, and the digest is computed from its container.
  if (command.raw) {
    VOSSIK_TRY_ASSIGN(std::string text, raw_file_digest(command.package));
    auto parsed = package::parse_package_digest(text);
    if (!parsed) return Error("failed to parse digest for raw file");
    digest = *parsed;
  } else {
    VOSSIK_TRY_ASSIGN(std::string bytes, read_package_file(command.package));
    VOSSIK_TRY_ASSIGN(ParsedPackage parsed, parse_package_bytes(bytes));
    digest = package::package_digest(parsed.container);
  }
  // Read after the digest is known, so a file that cannot be read or parsed fails before the
  // secret is loaded.
  VOSSIK_TRY_ASSIGN(package::SecretSeed seed, read_secret_key_file(command.key));
  const std::vector<package::SecretSeed> seeds = {seed};
  auto signed_file = package::sign_digest(digest, seeds);
  if (!signed_file.ok())
    return Error("signing " + path_display_string(command.package) + ": " + package::refusal_text(signed_file.error()));
  // Guards the front() call below, which is undefined on an empty vector. One seed goes in, so the
  // first record is taken as this signer's.
  if (signed_file->records.empty()) return Error("sign_detached produced no record");
  const std::string fingerprint = package::publisher_key_fingerprint(signed_file->records.front().public_key);

  fs::path target;
  if (command.out) {
    target = *command.out;
  } else if (command.raw) {
    // Raw mode appends and package mode replaces the extension: data.bin gives data.bin.sig, while
    // acme.qar gives acme.qars.
    target = fs::path(command.package.native() + ".sig");
  } else {
    target = command.package;
    target.replace_extension("qars");
  }
  // An existing signature at the target is replaced, unlike a key file, because it can be made
  // again from the package and the key.
  VOSSIK_TRY(replace_write(target, package::write_signature_file(signed_file.value()), 0644));

  print_labelled(out, "package", path_display_string(command.package));
  print_labelled(out, "package_digest", digest);
  print_labelled(out, "signature", path_display_string(target));
  print_labelled(out, "key_fingerprint", fingerprint);
  print_labelled(out, "note",
                 "the signature covers the INSTALL IDENTITY above and nothing else \xE2\x80\x94 not the filename, "
                 "not the container header beyond fmt_major");
  print_labelled(out, "note",
                 "a verifier accepts this only if an operator has run `vossik plugin trust add --fingerprint " +
                     fingerprint + "`; a signature by a stranger is not evidence");
  print_labelled(out, "note", kTrustEffectText);
  return {};
}

// The 64 hex digits of a key file, at most 96 bytes read.
Result<std::array<std::uint8_t, 32>> read_key_file(const fs::path& path, std::string_view label) {
  const std::string shown = path_display_string(path);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid())
    return Error::from_errno("opening the " + std::string(label) + " file " + shown, errno);
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the check applies to the same object
  // the loop reads.
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno("opening the " + std::string(label) + " file " + shown, errno);
  if (S_ISDIR(st.st_mode)) return Error("reading " + shown + ": Is a directory", EISDIR);
  std::string text;
  char buf[96];
  while (text.size() < sizeof buf) {
    // The request shrinks by what has already arrived, so text cannot grow past 96 bytes: 64
    // digits plus up to 32 bytes of surrounding white space.
    ssize_t n = ::read(fd.get(), buf, sizeof buf - text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A FIFO with no writer yet: nothing a key file would ever be.
      return Error("reading " + shown + ": " + std::strerror(EAGAIN), EAGAIN);
    }
    if (n < 0) return Error("reading " + shown + ": " + std::strerror(errno), errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> bytes{};
  // Zeroes the text on each return from here on, the format errors included. It is declared after
  // `text` and so destroyed before it, while the buffer still exists.
  struct Wipe {
    std::string& t;
    ~Wipe() { sodium_memzero(t.data(), t.size()); }
  } wipe{text};
  if (!platform::is_valid_utf8(text)) return Error(shown + " is not UTF-8");
  std::string_view trimmed = text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
  // The length must be exactly 64 before the decoding loop runs, since that loop indexes up to
  // position 63 without checking.
  bool ok = trimmed.size() == 64;
  for (char c : trimmed) ok = ok && is_lower_hex(c);
  if (!ok) {
    std::size_t chars = 0;
    // Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx): a
    // two-byte letter counts once. The UTF-8 check above is what makes this count meaningful.
    for (unsigned char c : trimmed) chars += (c & 0xC0) != 0x80;
    return Error(fmt::format("{} does not hold a {}: expected 64 lowercase hex characters, found {} character(s)",
                             shown, label, chars));
  }
  // Two digits make one byte, high half first: "1f" becomes 1 << 4 | 15 = 31.
  for (std::size_t i = 0; i < 32; ++i)
    bytes[i] = static_cast<std::uint8_t>(hex_value(trimmed[2 * i]) << 4 | hex_value(trimmed[2 * i + 1]));
  return bytes;
}

}  // namespace

fs::path replace_temp_path(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  // A target that already ends in .tmp would be its own temporary, so acme.tmp uses acme.tmp.tmp
  // instead.
  if (temp == target) temp = fs::path(target.native() + ".tmp");
  return temp;
}

Status replace_write(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path temp = replace_temp_path(target);
  platform::AtomicWriteOptions options;
  options.mode = mode;
  options.temp_path = temp;
  auto file = platform::AtomicFile::create(target, options);
  if (!file.ok()) return std::move(file).error().context("writing " + path_display_string(temp));
  if (auto w = file->write(bytes); !w.ok()) return std::move(w).error().context("writing " + path_display_string(temp));
  // Until commit succeeds the target keeps its old content. The error is rebuilt from the root
  // cause and errno so that it names the target, whereas the earlier failures name the temporary.
  if (auto c = file->commit(); !c.ok())
    return Error("renaming into " + path_display_string(target) + ": " + c.error().root_cause(), c.error().sys_errno());
  return {};
}

Result<package::PublicKey> read_public_key_file(const fs::path& path) {
  VOSSIK_TRY_ASSIGN(auto bytes, read_key_file(path, "public key"));
  package::PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<package::SecretSeed> read_secret_key_file(const fs::path& path) {
  // Handled without VOSSIK_TRY_ASSIGN so the result stays in reach and its plain byte array can be
  // zeroed once the seed has its copy.
  auto bytes = read_key_file(path, "secret key");
  if (!bytes.ok()) return std::move(bytes).error();
  package::SecretSeed seed(bytes.value());
  sodium_memzero(bytes.value().data(), bytes.value().size());
  return seed;
}

Status plugin_key(const KeyCommand& command, std::ostream& out) {
  // With Generate ruled out, std::get expects Fingerprint; a further alternative added to
  // KeyCommand would make it throw.
  if (const auto* g = std::get_if<KeyCommand::Generate>(&command.v)) return key_generate(g->out, out);
  return key_fingerprint(std::get<KeyCommand::Fingerprint>(command.v).file, out);
}

Status plugin_sign(const PluginCommand::Sign& command, std::ostream& out) { return sign(command, out); }

}  // namespace vossik::cli::plugin
