// Rendering and writing the registration `daemon.toml`.
#include <chrono>
#include <cstdio>

#include "lifecycle/registration_internal.hpp"
#include "vossik/package/toml_record.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

std::uint64_t unix_now_s() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge time, hence the clamp before the cast.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}


// Both lambdas append to the one `out` string. An absent optional field leaves no line at all
// rather than an empty value, so a reader can tell the two apart. Strings go through
// toml_basic_string so that a quote or backslash in a path cannot break the line.
std::string render_registration(const Registration& r) {
  std::string out;
  auto number = [&](std::string_view key, std::uint64_t v) {
    out += key;
    out += " = ";
    out += std::to_string(v);
    out += '\n';
  };
  auto text = [&](std::string_view key, std::string_view v) {
    out += key;
    out += " = ";
    out += package::toml_basic_string(v);
    out += '\n';
  };
  number("pid", r.pid);
  number("port", r.port);
  text("version", r.version);
  if (r.build) text("build", *r.build);
  number("started_at_unix_s", r.started_at_unix_s);
  if (r.root) text("root", *r.root);
  if (r.db) text("db", *r.db);
  if (r.token) text("token", *r.token);
  if (r.startup_phase) text("startup_phase", *r.startup_phase);
  if (r.heartbeat_unix_s) number("heartbeat_unix_s", *r.heartbeat_unix_s);
  return out;
}

fs::path registration_temp_path(const fs::path& path) {
  fs::path tmp = path;
  // Only the last extension is replaced and the dot is added by the call, so `daemon.toml` becomes
  // `daemon` plus `.toml.tmp`.
  tmp.replace_extension("toml.tmp");
  return tmp;
}

Status write_registration_payload(const platform::PathBeneath& path, const Registration& record) {
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_path = registration_temp_path(path.full());
  options.remove_temp_on_failure = false;
  VOSSIK_TRY_ASSIGN(platform::AtomicFile file, platform::AtomicFile::create(path, options));
  // A failed write returns before commit(), so an incomplete text is not put in place of the
  // record at `path`.
  if (Status st = file.write(render_registration(record)); !st.ok())
    return std::move(st).error().context("writing payload body");
  return file.commit();
}

Status write_registration_payload(const fs::path& path, const Registration& record) {
  // The parent directory becomes the base and is taken as it is; only the file name counts as
  // lying below it.
  return write_registration_payload(platform::PathBeneath{path.parent_path(), path.filename()}, record);
}

// Works on a copy, so pid, port, token and start time carry over unchanged and `record` keeps its
// old phase. Nothing reaches the disk until the caller writes the result.
Registration with_heartbeat(const Registration& record, std::string phase) {
  Registration out = record;
  out.startup_phase = std::move(phase);
  out.heartbeat_unix_s = unix_now_s();
  return out;
}

}  // namespace vossik::daemon
