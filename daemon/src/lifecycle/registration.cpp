// Reading the daemon registration `daemon.toml`.
#include "vossik/daemon/client.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "lifecycle/registration_cache_internal.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

// A registration is a few hundred bytes; anything near this is not one.
constexpr std::uint64_t kMaxRegistrationBytes = 1024 * 1024;

Error wrong_type(std::string_view key, std::string_view want) {
  return Error("invalid type for `" + std::string(key) + "`: expected " + std::string(want));
}

// TOML integers are signed 64-bit, so negatives are refused before the cast, which is then exact.
// With the limit 65535 for a port, 70000 and -1 are both out of range, and a quoted "8080" is a
// wrong type.
Result<std::uint64_t> read_unsigned(const toml::node& node, std::string_view key,
                                    std::uint64_t max) {
  const auto* v = node.as_integer();
  if (v == nullptr) return wrong_type(key, "an integer");
  std::int64_t i = v->get();
  if (i < 0 || static_cast<std::uint64_t>(i) > max)
    return Error("invalid value for `" + std::string(key) + "`: " + std::to_string(i) +
                 " is out of range");
  return static_cast<std::uint64_t>(i);
}

Result<std::string> read_text(const toml::node& node, std::string_view key) {
  const auto* v = node.as_string();
  if (v == nullptr) return wrong_type(key, "a string");
  return v->get();
}

Error missing(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }

}  // namespace

platform::PathBeneath state_dir(const fs::path& root) { return {root, fs::path(kStateDirName)}; }
platform::PathBeneath state_file(const fs::path& root, std::string_view name) {
  return {root, fs::path(kStateDirName) / name};
}

fs::path registration_path(const fs::path& root) { return state_file(root, kRegistrationName).full(); }
fs::path daemon_log_rotated_path(const fs::path& root) { return state_file(root, kDaemonLogRotatedName).full(); }
fs::path daemon_exit_path(const fs::path& root) { return state_file(root, kDaemonExitName).full(); }

// Pid, port, version and start time are required; the other known keys may be absent. A known key
// with a wrong type fails the whole record even when it is optional.
Result<Registration> read_registration_payload(const toml::table& table) {
  Registration out;
  // Separate flags are needed because a zero or an empty string in `out` cannot show whether the
  // key was present.
  bool have_pid = false, have_port = false, have_version = false, have_started = false;
  for (const auto& [k, node] : table) {
    std::string_view key = k.str();
    if (key == "pid") {
      VOSSIK_TRY_ASSIGN(std::uint64_t v, read_unsigned(node, key, std::numeric_limits<std::uint32_t>::max()));
      // Nothing is lost in the narrowing, since read_unsigned has checked the value against the
      // 32-bit limit.
      out.pid = static_cast<std::uint32_t>(v);
      have_pid = true;
    } else if (key == "port") {
      VOSSIK_TRY_ASSIGN(std::uint64_t v, read_unsigned(node, key, std::numeric_limits<std::uint16_t>::max()));
      out.port = static_cast<std::uint16_t>(v);
      have_port = true;
    } else if (key == "version") {
      VOSSIK_TRY_ASSIGN(out.version, read_text(node, key));
      have_version = true;
    } else if (key == "build") {
      VOSSIK_TRY_ASSIGN(out.build, read_text(node, key));
    } else if (key == "started_at_unix_s") {
      VOSSIK_TRY_ASSIGN(out.started_at_unix_s,
                        read_unsigned(node, key, std::numeric_limits<std::uint64_t>::max()));
      have_started = true;
    } else if (key == "root") {
      VOSSIK_TRY_ASSIGN(out.root, read_text(node, key));
    } else if (key == "db") {
      VOSSIK_TRY_ASSIGN(out.db, read_text(node, key));
    } else if (key == "token") {
      VOSSIK_TRY_ASSIGN(out.token, read_text(node, key));
    } else if (key == "startup_phase") {
      VOSSIK_TRY_ASSIGN(out.startup_phase, read_text(node, key));
    } else if (key == "heartbeat_unix_s") {
      VOSSIK_TRY_ASSIGN(out.heartbeat_unix_s,
                        read_unsigned(node, key, std::numeric_limits<std::uint64_t>::max()));
    }
    // Unknown keys come from newer writers and are skipped.
  }
  // Only the first missing field is named: a table with neither pid nor port reports `pid`.
  if (!have_pid) return missing("pid");
  if (!have_port) return missing("port");
  if (!have_version) return missing("version");
  if (!have_started) return missing("started_at_unix_s");
  return out;
}

// The parser reports bad syntax by throwing; the exception ends here, so callers deal with a
// Result alone.
Result<Registration> parse_registration(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return read_registration_payload(table);
  } catch (const toml::parse_error& e) {
    return Error(std::string(e.description()));
  }
}

// FNV-1a: xor first, then multiply, with unsigned overflow wrapping modulo 2^64 as intended. The
// loop variable must be unsigned char; a signed 0xE9 would be sign-extended and flip the upper
// bits too. The result identifies content and gives no protection against deliberate collisions.
std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Damaged, oversized or foreign files are ordinary results told apart by `kind`. An Error is
// returned only when the file could not be read for another reason, such as denied permission. An
// absent file and an empty one both give the default RegistrationRead.
Result<RegistrationRead> read_registration(const fs::path& root) {
  fs::path path = registration_path(root);
  // Taken before the read: a file replaced meanwhile has another stamp by
  // the next read.
  const std::optional<FileStamp> stamp = file_stamp(path);
  // Without a stamp the kept copy is neither consulted nor, at the end, renewed.
  if (stamp)
    if (auto kept = kept_registration(path, *stamp)) return std::move(*kept);
  RegistrationRead out;
  auto bytes = platform::read_regular_file_capped(path, kMaxRegistrationBytes);
  if (!bytes.ok()) {
    // ENOTDIR means that a parent in the path is not a directory, so there can be no registration
    // either.
    if (bytes.error().sys_errno() == ENOENT || bytes.error().sys_errno() == ENOTDIR) return out;
    if (bytes.error().sys_errno() == EFBIG) {
      out.kind = RegistrationRead::Kind::Unreadable;
      out.path = path;
      out.message = "larger than " + std::to_string(kMaxRegistrationBytes) + " bytes";
      struct stat st {};
      // The content was not read in this case, so the length comes from a separate stat and no
      // hash is set. If stat fails too, byte_length keeps its default.
      if (::stat(path.c_str(), &st) == 0) out.byte_length = static_cast<std::uint64_t>(st.st_size);
      return out;
    }
    return Error(bytes.error().root_cause(), bytes.error().sys_errno())
        .context("reading " + path.string());
  }
  const std::string& text = *bytes;
  if (text.empty()) return out;
  // Stores the length and hash of exactly the bytes that were read, so that this damaged content
  // can be recognised later.
  auto unreadable = [&](std::string message) {
    out.kind = RegistrationRead::Kind::Unreadable;
    out.path = path;
    out.message = std::move(message);
    out.byte_length = text.size();
    out.fnv1a = fnv1a_64(text);
    return out;
  };
  // Checked before parsing, so that the message names the encoding and not a syntax error that
  // follows from it.
  if (!platform::is_valid_utf8(text)) return unreadable("not valid UTF-8");
  auto record = parse_registration(text);
  if (!record.ok()) return unreadable(record.error().one_line());
  // A record without a root is accepted. Paths are compared in canonical form, so another spelling
  // of the same directory is not foreign. For a foreign record only its root is handed out, not
  // its port or token.
  if (record->root && !platform::paths_equal_canonical(fs::path(*record->root), root)) {
    out.kind = RegistrationRead::Kind::ForeignRoot;
    out.foreign_root = *record->root;
    return out;
  }
  out.kind = RegistrationRead::Kind::Present;
  out.registration = std::move(record).value();
  // Only a Present result is kept, under the stamp taken before the read; the other outcomes are
  // worked out again at the next call.
  if (stamp) keep_registration(path, *stamp, out);
  return out;
}

}  // namespace vossik::daemon
