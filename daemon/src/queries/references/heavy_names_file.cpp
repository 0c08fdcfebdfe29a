#include "queries/references/heavy_names_file_internal.hpp"

#include <charconv>
#include <cstdint>

#include "vossik/platform/fs.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kHeader = "vossik heavy names 4\n";
constexpr std::string_view kFirst = "f ";
constexpr std::string_view kGroups = "g ";
constexpr std::string_view kSum = "sum ";
// A file far past what any list of names takes is not read.
constexpr std::uint64_t kMostBytes = 16u << 20;

// FNV-1a over the body: a file cut short or written over in part is told
// from a whole one.
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return out;
}

// Reads the text up to the next `end` off the front of `in`, and the `end`.
std::optional<std::string_view> take_until(std::string_view& in, char end) {
  const std::size_t at = in.find(end);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view out = in.substr(0, at);
  in.remove_prefix(at + 1);
  return out;
}

template <class Int>
std::optional<Int> take_number(std::string_view& in, char end) {
  auto text = take_until(in, end);
  if (!text || text->empty()) return std::nullopt;
  Int v{};
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return v;
}

std::optional<std::string_view> take_bytes(std::string_view& in, std::size_t n) {
  if (in.size() < n) return std::nullopt;
  std::string_view out = in.substr(0, n);
  in.remove_prefix(n);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> heavy_names_path(const std::string& db) {
  if (db.empty()) return std::nullopt;
  return std::filesystem::path(db + ".heavy-names");
}

std::string render_heavy_names(const HeavyNamesFile& kept) {
  // Lengths before the texts: a name may hold any byte.
  std::string body(kHeader);
  const ContentRevision& r = kept.revision;
  body += std::to_string(r.incarnation.size()) + " " + r.incarnation + " " + std::to_string(r.commit_nonce.size()) +
          " " + r.commit_nonce + " " + std::to_string(r.revision) + "\n";
  body += std::to_string(kept.max_rows) + " " + std::to_string(kept.min_unresolved) + " " +
          std::to_string(kept.names.size()) + "\n";
  // Each name's count follows it when the names have counts (all or none).
  const bool counted = !kept.names.empty() && kept.fallbacks.size() == kept.names.size();
  for (std::size_t k = 0; k < kept.names.size(); ++k) {
    const auto& [name, lang] = kept.names[k];
    body += std::to_string(name.size()) + " " + name + " " + std::to_string(lang.size()) + " " + lang;
    body += counted ? " " + std::to_string(kept.fallbacks[k]) + "\n" : "\n";
    // Then its groups when the names have them (all or none): "g -" for a
    // name without, else their number and a line each, kind and qualifier
    // by length ("-" for no qualifier).
    if (kept.groups.size() != kept.names.size()) continue;
    const auto& groups = kept.groups[k];
    if (!groups || groups->size() > HeavyNamesFile::kMostGroups) {
      body += std::string(kGroups) + "-\n";
      continue;
    }
    body += std::string(kGroups) + std::to_string(groups->size()) + "\n";
    for (const NameFallbackGroup& g : *groups) {
      body += std::to_string(g.kind.size());
      body += ' ';
      body += g.kind;
      body += ' ';
      if (g.qualifier) {
        body += std::to_string(g.qualifier->size());
        body += ' ';
        body += *g.qualifier;
      } else {
        body += '-';
      }
      body += ' ';
      body += std::to_string(g.count);
      body += '\n';
    }
  }
  // The first references: their number, then per symbol a line of its id,
  // whether they are whole, its eight counts and their number, and a line of
  // "<id>:<flags>" each.
  body += std::string(kFirst) + std::to_string(kept.first_references.size()) + "\n";
  for (const FirstReferences& f : kept.first_references) {
    body += std::to_string(f.symbol) + (f.whole ? " 1" : " 0");
    for (const std::uint64_t n : f.all) body += " " + std::to_string(n);
    for (const std::uint64_t n : f.calls) body += " " + std::to_string(n);
    body += " " + std::to_string(f.refs.size()) + "\n";
    for (std::size_t k = 0; k < f.refs.size(); ++k) {
      body += std::to_string(f.refs[k].first) + ":" + std::to_string(f.refs[k].second);
      body += k + 1 == f.refs.size() ? "\n" : " ";
    }
  }
  return body + std::string(kSum) + hex(checksum(body)) + "\n";
}

std::optional<HeavyNamesFile> parse_heavy_names(std::string_view text) {
  const std::size_t sum_at = text.rfind(kSum);
  if (sum_at == std::string_view::npos || text.substr(sum_at) != std::string(kSum) + hex(checksum(text.substr(0, sum_at))) + "\n")
    return std::nullopt;
  std::string_view in = text.substr(0, sum_at);
  if (!in.starts_with(kHeader)) return std::nullopt;
  in.remove_prefix(kHeader.size());
  // "<length> <text>" and then `end`.
  const auto take_text = [&](char end) -> std::optional<std::string> {
    auto n = take_number<std::size_t>(in, ' ');
    if (!n) return std::nullopt;
    auto bytes = take_bytes(in, *n);
    if (!bytes || in.empty() || in.front() != end) return std::nullopt;
    in.remove_prefix(1);
    return std::string(*bytes);
  };
  HeavyNamesFile kept;
  auto incarnation = take_text(' ');
  auto nonce = incarnation ? take_text(' ') : std::nullopt;
  auto revision = nonce ? take_number<std::int64_t>(in, '\n') : std::nullopt;
  if (!revision) return std::nullopt;
  kept.revision = ContentRevision{std::move(*incarnation), std::move(*nonce), *revision};
  auto max_rows = take_number<std::size_t>(in, ' ');
  auto min_unresolved = max_rows ? take_number<std::size_t>(in, ' ') : std::nullopt;
  auto count = min_unresolved ? take_number<std::size_t>(in, '\n') : std::nullopt;
  if (!count) return std::nullopt;
  kept.max_rows = *max_rows;
  kept.min_unresolved = *min_unresolved;
  for (std::size_t k = 0; k < *count; ++k) {
    auto name = take_text(' ');
    if (!name) return std::nullopt;
    // The language ends its line, or a blank and the name's count do.
    auto n = take_number<std::size_t>(in, ' ');
    auto lang = n ? take_bytes(in, *n) : std::nullopt;
    if (!lang || in.empty()) return std::nullopt;
    const char end = in.front();
    in.remove_prefix(1);
    if (end == ' ') {
      auto fallbacks = take_number<std::uint64_t>(in, '\n');
      if (!fallbacks || kept.fallbacks.size() != k) return std::nullopt;
      kept.fallbacks.push_back(*fallbacks);
    } else if (end != '\n' || !kept.fallbacks.empty()) {
      return std::nullopt;
    }
    kept.names.emplace_back(std::move(*name), std::string(*lang));
    if (!in.starts_with(kGroups)) {
      if (!kept.groups.empty()) return std::nullopt;
      continue;
    }
    if (kept.groups.size() != k) return std::nullopt;
    in.remove_prefix(kGroups.size());
    if (in.starts_with("-\n")) {
      in.remove_prefix(2);
      kept.groups.emplace_back();
      continue;
    }
    auto n_groups = take_number<std::size_t>(in, '\n');
    if (!n_groups || *n_groups > in.size()) return std::nullopt;
    std::vector<NameFallbackGroup> groups;
    groups.reserve(*n_groups);
    for (std::size_t g = 0; g < *n_groups; ++g) {
      NameFallbackGroup group;
      auto kind = take_text(' ');
      if (!kind) return std::nullopt;
      group.kind = std::move(*kind);
      if (in.starts_with("- ")) {
        in.remove_prefix(2);
      } else {
        auto qualifier = take_text(' ');
        if (!qualifier) return std::nullopt;
        group.qualifier = std::move(*qualifier);
      }
      auto count = take_number<std::uint64_t>(in, '\n');
      if (!count) return std::nullopt;
      group.count = *count;
      groups.push_back(std::move(group));
    }
    kept.groups.emplace_back(std::move(groups));
  }
  if (!in.starts_with(kFirst)) return std::nullopt;
  in.remove_prefix(kFirst.size());
  auto n_first = take_number<std::size_t>(in, '\n');
  if (!n_first || *n_first > in.size()) return std::nullopt;
  for (std::size_t k = 0; k < *n_first; ++k) {
    FirstReferences f;
    auto symbol = take_number<std::int64_t>(in, ' ');
    auto whole = symbol ? take_number<int>(in, ' ') : std::nullopt;
    if (!whole || (*whole != 0 && *whole != 1)) return std::nullopt;
    f.symbol = *symbol;
    f.whole = *whole == 1;
    for (std::uint64_t* n : {&f.all[0], &f.all[1], &f.all[2], &f.all[3], &f.calls[0], &f.calls[1], &f.calls[2], &f.calls[3]}) {
      auto v = take_number<std::uint64_t>(in, ' ');
      if (!v) return std::nullopt;
      *n = *v;
    }
    auto n_refs = take_number<std::size_t>(in, '\n');
    if (!n_refs || *n_refs > in.size()) return std::nullopt;
    f.refs.reserve(*n_refs);
    for (std::size_t r = 0; r < *n_refs; ++r) {
      auto id = take_number<std::int64_t>(in, ':');
      auto flags = id ? take_number<unsigned>(in, r + 1 == *n_refs ? '\n' : ' ') : std::nullopt;
      if (!flags || *flags > 7) return std::nullopt;
      f.refs.emplace_back(*id, static_cast<std::uint8_t>(*flags));
    }
    kept.first_references.push_back(std::move(f));
  }
  if (!in.empty() || (!kept.fallbacks.empty() && kept.fallbacks.size() != kept.names.size()) ||
      (!kept.groups.empty() && kept.groups.size() != kept.names.size()))
    return std::nullopt;
  return kept;
}

Status write_heavy_names(const std::filesystem::path& path, const HeavyNamesFile& kept) {
  // Written after every commit's read by the names' reader: not synced (an
  // fsync under a busy disk held the next read back by hundreds of
  // milliseconds), since a file a crash leaves cut short or empty fails its
  // checksum and is not used.
  platform::AtomicWriteOptions options;
  options.temp_path = path.string() + ".tmp";
  options.sync = false;
  // Beside the index, whose path holds no symbolic link (the index is never
  // opened through one): nor is this file written through one.
  const platform::PathBeneath beside = path.is_absolute()
                                           ? platform::PathBeneath{path.root_path(), path.relative_path()}
                                           : platform::PathBeneath{".", path};
  return platform::write_file_atomic(beside, render_heavy_names(kept), std::move(options));
}

std::optional<HeavyNamesFile> read_heavy_names_file(const std::filesystem::path& path, const ContentRevision& revision,
                                                   std::size_t max_rows, std::size_t min_unresolved) {
  platform::ReadOptions options;
  options.no_follow = true;
  auto text = platform::read_regular_file_capped(path, kMostBytes, options);
  if (!text.ok()) return std::nullopt;
  auto kept = parse_heavy_names(*text);
  if (!kept || kept->revision != revision || kept->max_rows != max_rows || kept->min_unresolved != min_unresolved)
    return std::nullopt;
  return kept;
}

std::optional<std::vector<HeavyNamesFile::Name>> read_heavy_names(const std::filesystem::path& path,
                                                                 const ContentRevision& revision,
                                                                 std::size_t max_rows, std::size_t min_unresolved) {
  auto kept = read_heavy_names_file(path, revision, max_rows, min_unresolved);
  if (!kept) return std::nullopt;
  return std::move(kept->names);
}

}  // namespace vossik::daemon
