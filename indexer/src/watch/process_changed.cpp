// The per-path re-index: the same decisions the walk makes for one file,
// against the file's stored row, sent to the writer.
#include <sys/stat.h>

#include "files/paths_internal.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/stage_clock.hpp"
#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch {

namespace fs = std::filesystem;

std::optional<StoredFileStat> stored_file_stat(db::Connection& conn, std::string_view rel) {
  auto st = conn.prepare("SELECT mtime_ns, ctime_ns, size, hash, kind, lang FROM files WHERE path = ?1");
  if (!st.ok()) return std::nullopt;
  if (!st->bind(1, rel).ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  // A column that cannot be read as its type reads as no row.
  if (st->is_null(0) || st->is_null(1) || st->is_null(2) || st->is_null(4) || st->is_null(5)) return std::nullopt;
  StoredFileStat out;
  out.mtime_ns = st->column_int64(0);
  out.ctime_ns = st->column_int64(1);
  const std::int64_t size = st->column_int64(2);
  out.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  const std::vector<std::uint8_t> hash = st->column_blob(3);
  std::copy_n(hash.begin(), std::min(hash.size(), out.hash.size()), out.hash.begin());
  out.is_code = st->column_text(4) == "code";
  out.lang = st->column_text(5);
  return out;
}

pipeline::FileSnapshot prior_stat_map(db::Connection& conn, std::string_view rel) {
  pipeline::FileSnapshot out;
  if (auto stat = stored_file_stat(conn, rel)) out.emplace(std::string(rel), std::move(*stat));
  return out;
}

namespace {

// The file left the index (or never was in it): delete its row if it has one.
void remove_row(db::Connection& conn, const fs::path& root, pipeline::UpdateSender& writer, const fs::path& path) {
  auto rel = files::relative_index_path(path, root);
  if (rel && stored_file_stat(conn, *rel)) (void)writer.send(pipeline::FileUpdate::make_deleted(std::move(*rel)));
}

}  // namespace

Status process_changed(db::Connection& conn, const fs::path& root, const Extraction& ex,
                       const files::IgnoreContext& filter, pipeline::UpdateSender& writer, const fs::path& path) {
  // A link is never followed: the walk skips links, and following one could
  // index a file outside the root.
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode)) {
    remove_row(conn, root, writer, path);
    return ok_status();
  }

  platform::stage_clock::mark(platform::stage_clock::Stage::ProcessBegin);
  auto rel = files::relative_index_path(path, root);
  // A package that could not run in this activation keeps its files' rows.
  if (rel && ex.lane && !ex.lane->held_digests().empty()) {
    auto held = generations::is_held_package_path(conn, ex.lane->held_digests(), *rel);
    if (held.ok() && *held) {
      VOSSIK_DEBUG(kTarget, "watcher keeps the rows of a package that could not run", log::field("path", path));
      return ok_status();
    }
  }
  pipeline::FileSnapshot prior = rel ? prior_stat_map(conn, *rel) : pipeline::FileSnapshot{};
  pipeline::FileVerdict v =
      pipeline::classify_walked_file(path, root, prior, ex.extractors, ex.lane, filter.file_size_limit);
  switch (v.kind) {
    case pipeline::FileVerdict::Kind::Skip: {
      VOSSIK_DEBUG(kTarget, "watcher skip", log::field("path", path), log::field("reason", v.reason));
      if (!rel || prior.empty()) return ok_status();
      // A rollback restores the rows a retained generation holds for it.
      auto retained = generations::is_retained_generation_path(conn, *rel);
      if (retained.ok() && *retained) return ok_status();
      (void)writer.send(pipeline::FileUpdate::make_deleted(*rel));
      return ok_status();
    }
    case pipeline::FileVerdict::Kind::Unchanged:
      return ok_status();
    case pipeline::FileVerdict::Kind::Parse: {
      auto out = pipeline::parse_file(*v.parse, prior);
      if (!out.ok()) {
        VOSSIK_WARN(kTarget, "parse failed", log::field("path", path), log::field("error", out.error()));
      } else if (*out) {
        platform::stage_clock::mark(platform::stage_clock::Stage::ProcessSent);
        (void)writer.send(std::move(**out));
      }
      return ok_status();
    }
    case pipeline::FileVerdict::Kind::TextOnly: {
      auto out = pipeline::read_text_only_file(*v.text, prior);
      if (!out.ok()) {
        VOSSIK_WARN(kTarget, "text-only failed", log::field("path", path), log::field("error", out.error()));
      } else if (*out) {
        platform::stage_clock::mark(platform::stage_clock::Stage::ProcessSent);
        (void)writer.send(std::move(**out));
      }
      return ok_status();
    }
  }
  return ok_status();
}

}  // namespace vossik::indexer::watch
