/*
 * Reads one file that is stored as text without being parsed, and turns it into an update for the
 * writer. The body goes from the cheapest refusal to the dearest work: size, binary look, hash,
 * then decoding. The task around it logs a failure and sends what the body returns.
 */
#include "files/eligibility_internal.hpp"
#include "files/paths_internal.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "pipeline/tasks_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::pipeline {

namespace {
constexpr std::string_view kTarget = "vossik_indexer::index";
}  // namespace

Result<std::optional<FileUpdate>> read_text_only_file(const TextOnlyJob& job, const FileSnapshot& snapshot) {
  const std::uint64_t limit = job.size_limit;
  const std::filesystem::path abs_path(job.abs_path);
  VOSSIK_TRY_ASSIGN(std::optional<std::string> read, files::read_file_capped(abs_path, limit));
  if (!read) return std::optional<FileUpdate>();
  std::string bytes = std::move(*read);
  // Checked again on the bytes actually read, as the file may have grown since the walk measured
  // it.
  if (bytes.size() > limit) {
    VOSSIK_WARN(kTarget, "text-only file grew past size limit between walk and read; skipping",
                log::field("path", job.rel_path));
    return std::optional<FileUpdate>();
  }
  if (files::looks_binary(bytes)) {
    VOSSIK_DEBUG(kTarget, "text-only file looks binary; its stored row is left as it was",
                 log::field("path", job.rel_path));
    return std::optional<FileUpdate>();
  }
  // Taken over the raw bytes, before decoding and before `bytes` is moved from; the facts carry
  // this same hash, so the next run compares like with like.
  const files::ContentHash hash = files::xxh3_128(bytes);
  if (text_hash_unchanged(snapshot, job.rel_path, hash)) {
    return std::optional<FileUpdate>(FileUpdate::make_touch(job_touch(job, job.lang, true)));
  }
  std::string text;
  if (platform::is_valid_utf8(bytes)) {
    text = std::move(bytes);
  } else if (auto decoded = files::decode_utf16_with_bom(bytes)) {
    text = std::move(*decoded);
  } else {
    // True when this path and hash were not noted before, so an undecodable file warns once per
    // content and later runs log it only at DEBUG.
    if (resolve::note_path_state_changed(abs_path, hash)) {
      VOSSIK_WARN(kTarget, "text-only file is neither UTF-8 nor UTF-16 BOM-marked; skipping",
                  log::field("path", job.rel_path));
    } else {
      VOSSIK_DEBUG(kTarget,
                   "text-only file is neither UTF-8 nor UTF-16 BOM-marked; skipping (unchanged since it was reported)",
                   log::field("path", job.rel_path));
    }
    return std::optional<FileUpdate>();
  }
  FileFacts facts = job_facts(job, job.lang, std::move(text), hash, true);
  // Text has no symbols, references or imports, so its extraction is an empty output.
  facts.extraction = plugins::ExtractOutput{};
  return std::optional<FileUpdate>(FileUpdate::make_facts(std::move(facts)));
}

void text_only_task(const TextOnlyJob& job, const FileSnapshot& snapshot, UpdateSender& sender) {
  // Entered before the body runs, so that its log lines fall inside the span.
  auto span = VOSSIK_DEBUG_SPAN(kTarget, "text_only_task", log::field("path", job.rel_path));
  auto entered = span.enter();
  auto r = read_text_only_file(job, snapshot);
  if (!r.ok()) {
    VOSSIK_WARN(kTarget, "text-only task failed", log::field("path", job.rel_path),
                log::field("error", r.error()));
    return;
  }
  // Nothing to send: the writer hears nothing of this file and its stored row stays.
  if (!r.value()) return;
  (void)sender.send(std::move(*r.value()));
}

}  // namespace vossik::indexer::pipeline
