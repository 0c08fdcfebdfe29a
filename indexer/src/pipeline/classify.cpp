/*
 * Turns one path found by the walk into a verdict: skip it, leave its row alone, parse it, or
 * index it as text only. The checks run from stat and root-relative path through eligibility and
 * size to a comparison with the snapshot, and the first that settles the matter returns. Size and
 * times are read once here and travel in the job, from which the two helpers at the end build the
 * records.
 */
#include <sys/stat.h>

#include "files/eligibility_internal.hpp"
#include "files/file_times_internal.hpp"
#include "files/paths_internal.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "pipeline/jobs_internal.hpp"

namespace vossik::indexer::pipeline {

namespace {

// With an empty `stored_path`, `index_path` cannot match the skip against held or retained paths,
// so it stays a skip.
FileVerdict skip(std::string_view reason, std::string stored_path = {}) {
  FileVerdict v;
  v.stored_path = std::move(stored_path);
  v.kind = FileVerdict::Kind::Skip;
  v.reason = std::string(reason);
  return v;
}

}  // namespace

FileVerdict classify_walked_file(const std::filesystem::path& walked_path, const std::filesystem::path& root,
                                 const FileSnapshot& snapshot,
                                 const std::vector<plugins::ExtractorHandle>& extractors,
                                 const std::shared_ptr<const generations::PluginHost>& host,
                                 std::uint64_t size_limit) {
  struct stat st {};
  if (::stat(walked_path.c_str(), &st) != 0) return skip(kSkipMetadataError);
  auto rel = files::relative_index_path(walked_path, root);
  if (!rel) return skip(kSkipNotUnderRoot);

  const generations::PluginRouting* routing = host ? &host->routing() : nullptr;
  files::FileEligibility elig = files::eligibility_reason(walked_path, extractors, routing);
  // From here on a skip carries the path: `index_path` may turn it into Unchanged, which keeps a
  // row that would otherwise be queued for deletion.
  if (elig.kind == files::FileEligibility::Kind::Ineligible) return skip(elig.reason, *rel);
  // A claim exists only when a host's routing made it.
  if (elig.kind == files::FileEligibility::Kind::Plugin && (!host || !elig.plugin))
    return skip(files::kIneligibleExtension, *rel);

  const auto size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  // A file of exactly `size_limit` bytes still passes.
  if (size > size_limit) return skip(kSkipTooLarge, *rel);

  const std::int64_t mtime_ns = files::mtime_ns_from_stat(st);
  const std::int64_t ctime_ns = files::ctime_ns_from_stat(st);

  FileVerdict v;
  // Copied, not moved: `*rel` is still needed for `stat_tier` and then moved into the job.
  v.stored_path = *rel;
  if (elig.kind == files::FileEligibility::Kind::TextOnly) {
    std::string lang = files::file_extension_lower(walked_path);
    StatVerdict sv = stat_tier(snapshot, *rel, size, mtime_ns, ctime_ns, false, lang);
    // The path goes back with this verdict too, since `index_path` deletes rows whose paths it has
    // not seen.
    if (sv == StatVerdict::Unchanged) {
      v.kind = FileVerdict::Kind::Unchanged;
      return v;
    }
    v.kind = FileVerdict::Kind::TextOnly;
    v.reclassified = sv == StatVerdict::Reclassified;
    v.text = TextOnlyJob{{walked_path.native(), std::move(*rel), mtime_ns, ctime_ns, size, size_limit},
                         std::move(lang)};
    return v;
  }

  ParseJob job;
  std::string lang;
  if (elig.kind == files::FileEligibility::Kind::Builtin) {
    lang = std::string(elig.builtin->language_id(walked_path));
    job.route = BuiltinRoute{elig.builtin};
  } else {
    // A plug-in's files take its component name as language, where text-only files take their
    // extension.
    lang = elig.plugin->component;
    job.route = PackageRoute{elig.plugin->component, elig.plugin->package};
    job.host = host;
  }
  StatVerdict sv = stat_tier(snapshot, *rel, size, mtime_ns, ctime_ns, true, lang);
  if (sv == StatVerdict::Unchanged) {
    v.kind = FileVerdict::Kind::Unchanged;
    return v;
  }
  job.abs_path = walked_path.native();
  job.rel_path = std::move(*rel);
  job.mtime_ns = mtime_ns;
  job.ctime_ns = ctime_ns;
  job.size = size;
  job.size_limit = size_limit;
  v.kind = FileVerdict::Kind::Parse;
  v.reclassified = sv == StatVerdict::Reclassified;
  v.parse = std::move(job);
  return v;
}

FileFacts job_facts(const FileJob& job, std::string lang, std::string content, const files::ContentHash& hash,
                    bool text_only) {
  FileFacts facts;
  facts.file_id = job.file_id;
  facts.path = job.rel_path;
  facts.lang = std::move(lang);
  facts.content = std::move(content);
  // Size and times are those of the walk's stat, not measured from `content`.
  facts.size = job.size;
  facts.mtime_ns = job.mtime_ns;
  facts.ctime_ns = job.ctime_ns;
  facts.content_hash = hash;
  facts.text_only = text_only;
  return facts;
}

StatTouch job_touch(const FileJob& job, std::string lang, bool text_only) {
  return StatTouch{job.rel_path, std::move(lang), job.mtime_ns, job.ctime_ns, job.size, text_only};
}

}  // namespace vossik::indexer::pipeline
