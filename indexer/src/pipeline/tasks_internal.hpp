// The two per-file tasks: the parse task (read, hash, parse, extract) and the
// text-only task (read, refuse binary, hash, decode). Both run on the
// data-parallel pool; the watcher and the generation builder call the bodies
// (`parse_file`, `read_text_only_file`) directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/content_hash_internal.hpp"
#include "pipeline/jobs_internal.hpp"
#include "pipeline/snapshot_internal.hpp"
#include "vossik/platform/channel.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::indexer::pipeline {

using UpdateSender = platform::Sender<FileUpdate>;
using UpdateReceiver = platform::Receiver<FileUpdate>;

// Failure texts stored as a file's parse error.
inline constexpr std::string_view kParserReturnedNone = "parser returned None";
inline constexpr std::string_view kExtractPanicked = "plugin panicked during extract";

// XXH3-128 over the byte encoding of the symbols' names, kinds, signatures,
// visibility words and parent links and the imports' modules and aliases
// (counts and lengths as u32 little-endian, strings as 0x01 len bytes, an
// absent optional as 0x00). Bodies, comments and positions are not covered.
files::ContentHash outline_hash(const plugins::ExtractOutput& output);
// The encoded bytes themselves (what `outline_hash` hashes).
std::string outline_bytes(const plugins::ExtractOutput& output);

// Read error, nothing (vanished, grew past the limit, not UTF-8), or a
// Touch/Facts update.
Result<std::optional<FileUpdate>> parse_file(const ParseJob& job, const FileSnapshot& snapshot);
// Read error, nothing (vanished, grew, binary, undecodable), or Touch/Facts.
Result<std::optional<FileUpdate>> read_text_only_file(const TextOnlyJob& job,
                                                      const FileSnapshot& snapshot);

// One job: run the body, log a read error at WARN, send an update (a failed
// send drops it).
void parse_task(const ParseJob& job, const FileSnapshot& snapshot, UpdateSender& sender);
void text_only_task(const TextOnlyJob& job, const FileSnapshot& snapshot, UpdateSender& sender);

// Both lists on the process's data-parallel pool, joined as one; returns when
// every job is done. Each pool thread sends through its own sender copy.
void run_tasks_parallel(const std::vector<TextOnlyJob>& text_jobs,
                        const std::vector<ParseJob>& parse_jobs, const FileSnapshot& snapshot,
                        const UpdateSender& sender);

}  // namespace vossik::indexer::pipeline
