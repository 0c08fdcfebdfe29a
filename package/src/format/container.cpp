/*
 * Reads and writes the binary package container: a header, a table of path and size records, then
 * the payloads in table order. read_container enforces the rules of the format, and
 * write_container sorts its entries, lays out the bytes and passes them through read_container
 * before returning them. Paths go through validate_entry_path both when a table is read and when
 * join_entry_path places one under a directory. Failures come back as a Refusal with a reason and,
 * in many cases, the limit or path concerned.
 */
#include "vossik/package/container.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "vossik/platform/ascii.hpp"
#include "vossik/platform/le_bytes.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace {

using abi::ReasonCode;
using platform::append_le;
using platform::ByteCursor;

constexpr std::string_view kMagic = "QARK";
// Four magic bytes, four u16 fields and a u32 count: 4 + 8 + 4 = 16.
constexpr std::size_t kHeaderBytes = 16;
// A table record with a one-byte path: u32 length, 1 byte, u64 size.
constexpr std::size_t kSmallestRecord = 13;

Refusal refuse(ReasonCode reason) { return Refusal{reason, {}, {}, {}, {}}; }

Refusal refuse_with(ReasonCode reason, std::string_view witness) {
  return Refusal{reason, {}, {}, {}, std::string(witness)};
}

Refusal refuse_limit(ReasonCode reason, std::string_view limit, std::uint64_t value,
                     std::uint64_t observed) {
  return Refusal{reason, std::string(limit), value, observed, {}};
}

bool is_path_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

bool segment_is_safe(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (!std::all_of(segment.begin(), segment.end(), is_path_byte)) return false;
  // Windows drops trailing dots from file names, so "a." and "a" would name the same file there.
  if (segment.back() == '.') return false;
  return !is_windows_reserved_name(segment);
}

// Two paths equal once ASCII-lower-cased, or one path that is a directory
// prefix of another ("x" and "x/y", whatever case).
std::optional<Refusal> check_case_and_directory_clashes(const PackageContainer& container) {
  // Sorting the lowered copies puts equal names side by side. The order check in read_container
  // can't find these clashes, as it compares exact bytes, where "A" and "a" differ.
  std::vector<std::string> lowered;
  lowered.reserve(container.entries.size());
  for (const auto& entry : container.entries) lowered.push_back(platform::ascii_lower(entry.path));
  std::sort(lowered.begin(), lowered.end());
  for (std::size_t i = 1; i < lowered.size(); ++i)
    if (lowered[i] == lowered[i - 1])
      return refuse_with(ReasonCode::kPackageNonCanonical, lowered[i]);

  // Every directory prefix of every path is looked up, not only the sorted
  // neighbour: "x", "x.txt", "x/y" sort with "x.txt" between the clashing two.
  const std::unordered_set<std::string_view> names(lowered.begin(), lowered.end());
  // names holds views into lowered, so lowered must not change from here on. For "a/b/c" the loop
  // looks up "a" and "a/b", but not the full path, which would find itself.
  for (const auto& path : lowered) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (names.count(std::string_view(path).substr(0, slash)) != 0)
        return refuse_with(ReasonCode::kPackagePathUnsafe, path);
    }
  }
  return std::nullopt;
}

}  // namespace

// Windows reserves device names even with an extension, so only the part before the first dot is
// compared: "NUL.tar.gz" matches through its stem "NUL", "console" does not.
bool is_windows_reserved_name(std::string_view segment) {
  const std::string_view stem = segment.substr(0, segment.find('.'));
  if (stem.size() >= 16) return false;
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (auto name : kPlain)
    if (platform::ascii_iequal(stem, name)) return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    const std::string_view head = stem.substr(0, 3);
    return platform::ascii_iequal(head, "com") || platform::ascii_iequal(head, "lpt");
  }
  return false;
}

RefusalOr<std::string> validate_entry_path(std::string_view path) {
  if (path.empty()) return refuse_with(ReasonCode::kPackagePathUnsafe, path);
  if (path.size() > MAX_PATH_BYTES) {
    Refusal r = refuse_limit(ReasonCode::kPackageTooLarge, "MAX_PATH_BYTES", MAX_PATH_BYTES,
                             path.size());
    r.witness = std::string(path);
    return r;
  }
  if (path.front() == '/' || path.back() == '/')
    return refuse_with(ReasonCode::kPackagePathUnsafe, path);
  const auto segments = static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/')) + 1;
  if (segments > MAX_PATH_SEGMENTS) {
    Refusal r = refuse_limit(ReasonCode::kPackageTooLarge, "MAX_PATH_SEGMENTS",
                             MAX_PATH_SEGMENTS, segments);
    r.witness = std::string(path);
    return r;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // For the last segment slash is npos, and substr cuts the oversized length at the end of the
    // path. "a//b" yields an empty second segment, which segment_is_safe rejects.
    const std::string_view segment = path.substr(start, slash - start);
    if (!segment_is_safe(segment)) return refuse_with(ReasonCode::kPackagePathUnsafe, path);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

RefusalOr<PackageContainer> read_container(std::string_view bytes) {
  const std::size_t len = bytes.size();
  if (len < kHeaderBytes || bytes.substr(0, 4) != kMagic) return refuse(ReasonCode::kPackageMalformed);
  // The cursor starts behind the magic, so its positions are 4 less than offsets in bytes. The
  // five header reads take 12 bytes, which the length check has ensured, so they are dereferenced
  // without a test.
  ByteCursor cursor(bytes.substr(4));
  const std::uint16_t major = *cursor.read_le<std::uint16_t>();
  const std::uint16_t minor = *cursor.read_le<std::uint16_t>();
  const std::uint16_t reserved_a = *cursor.read_le<std::uint16_t>();
  const std::uint16_t reserved_b = *cursor.read_le<std::uint16_t>();
  const std::uint32_t count = *cursor.read_le<std::uint32_t>();
  if (major != PACKAGE_FORMAT_MAJOR)
    return refuse_limit(ReasonCode::kPackageFormatUnsupported, "PACKAGE_FORMAT_MAJOR",
                        PACKAGE_FORMAT_MAJOR, major);
  if (minor > PACKAGE_FORMAT_MINOR)
    return refuse_limit(ReasonCode::kPackageFormatUnsupported, "PACKAGE_FORMAT_MINOR",
                        PACKAGE_FORMAT_MINOR, minor);
  if (reserved_a != 0 || reserved_b != 0) return refuse(ReasonCode::kPackageNonCanonical);
  // The fixed limit comes first, then the bytes present: an input of 42 bytes has 26 behind the
  // header, enough for at most 26 / 13 = 2 records.
  if (count > MAX_ENTRIES)
    return refuse_limit(ReasonCode::kPackageTooLarge, "MAX_ENTRIES", MAX_ENTRIES, count);
  // The count is checked against the bytes present before anything is
  // allocated for it.
  if ((len - kHeaderBytes) / kSmallestRecord < count) return refuse(ReasonCode::kPackageMalformed);

  PackageContainer container;
  container.format_major = major;
  container.format_minor = minor;
  container.entries.reserve(count);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(count);
  std::uint64_t payload_total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto path_len = cursor.read_le<std::uint32_t>();
    if (!path_len) return refuse(ReasonCode::kPackageMalformed);
    if (*path_len > MAX_PATH_BYTES)
      return refuse_limit(ReasonCode::kPackageTooLarge, "MAX_PATH_BYTES", MAX_PATH_BYTES, *path_len);
    // Covers the path and the u64 size behind it, so the next two reads can be dereferenced. The
    // 64-bit sum can't wrap.
    if (cursor.remaining() < static_cast<std::uint64_t>(*path_len) + 8)
      return refuse(ReasonCode::kPackageMalformed);
    const std::string_view path = *cursor.read_bytes(*path_len);
    const std::uint64_t size = *cursor.read_le<std::uint64_t>();
    if (!platform::is_valid_utf8(path)) return refuse(ReasonCode::kPackagePathUnsafe);
    auto valid = validate_entry_path(path);
    if (!valid.ok()) return std::move(valid).error();
    if (size > MAX_ENTRY_BYTES) {
      Refusal r = refuse_limit(ReasonCode::kPackageTooLarge, "MAX_ENTRY_BYTES", MAX_ENTRY_BYTES, size);
      r.witness = std::string(path);
      return r;
    }
    // An unsigned sum that wraps comes out smaller than it was before.
    if (payload_total + size < payload_total) return refuse(ReasonCode::kPackageMalformed);
    payload_total += size;
    // Paths must rise strictly in byte order, so a repeated path is refused too, and a given set
    // of entries has just one valid table order.
    if (!container.entries.empty() && !(container.entries.back().path < path))
      return package_error_with_name(refuse(ReasonCode::kPackageNonCanonical), path);
    container.entries.push_back(ContainerEntry{std::move(valid).value(), {}});
    sizes.push_back(size);
  }

  // The 4 accounts for the magic. Two records with one-byte paths end the table at 16 + 26 = 42;
  // with sizes 5 and 3 the payloads start at 42 and 47, and the input must be exactly 50 bytes
  // long. Shorter is malformed, longer is non-canonical.
  const std::uint64_t table_end = 4 + cursor.position();
  const std::uint64_t end = table_end + payload_total;
  if (end < table_end || end > len) return refuse(ReasonCode::kPackageMalformed);
  if (end < len) return refuse(ReasonCode::kPackageNonCanonical);

  std::uint64_t offset = table_end;
  for (std::size_t i = 0; i < container.entries.size(); ++i) {
    container.entries[i].payload = bytes.substr(offset, sizes[i]);
    offset += sizes[i];
  }
  if (auto clash = check_case_and_directory_clashes(container)) return std::move(*clash);
  return container;
}

// The order of entries doesn't affect the output. An empty list gives a bare header, which
// read_container accepts.
RefusalOr<std::string> write_container(const std::vector<PackageEntry>& entries) {
  std::vector<const PackageEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  std::sort(order.begin(), order.end(),
            [](const PackageEntry* a, const PackageEntry* b) { return a->path < b->path; });
  for (std::size_t i = 1; i < order.size(); ++i)
    if (order[i]->path == order[i - 1]->path)
      return refuse_with(ReasonCode::kPackageNonCanonical, order[i]->path);
  if (order.size() > MAX_ENTRIES)
    return refuse_limit(ReasonCode::kPackageTooLarge, "MAX_ENTRIES", MAX_ENTRIES, order.size());

  std::size_t total = kHeaderBytes;
  for (const auto* e : order) total += 12 + e->path.size() + e->payload.size();
  std::string out;
  out.reserve(total);
  out += kMagic;
  append_le<std::uint16_t>(out, PACKAGE_FORMAT_MAJOR);
  append_le<std::uint16_t>(out, PACKAGE_FORMAT_MINOR);
  append_le<std::uint16_t>(out, 0);
  append_le<std::uint16_t>(out, 0);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(order.size()));
  for (const auto* e : order) {
    // The clamp keeps a huge length from wrapping: 2^32 + 1 would otherwise be written as 1.
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(std::min<std::size_t>(e->path.size(), UINT32_MAX)));
    out += e->path;
    append_le<std::uint64_t>(out, e->payload.size());
  }
  for (const auto* e : order) out += e->payload;

  // The reader's rules decide what the writer may produce.
  auto check = read_container(out);
  if (!check.ok()) return std::move(check).error();
  return out;
}

// Matches exact bytes, case included. The pointer refers into container.entries and holds only
// while that vector is unchanged; null means there is no such entry.
const ContainerEntry* container_entry(const PackageContainer& container, std::string_view path) {
  for (const auto& entry : container.entries)
    if (entry.path == path) return &entry;
  return nullptr;
}

// A dot in a directory name doesn't count: "a.b/c" has no extension, nor has "c.", while
// "c.tar.GZ" gives "gz" and ".scm" gives "scm".
std::optional<std::string> entry_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) return std::nullopt;
  return platform::ascii_lower(last.substr(dot + 1));
}

// Accepts files directly in queries/ only: "queries/a.SCM" passes because the extension is
// lowered, "queries/x/a.scm" fails on its second slash.
bool is_query_file(std::string_view path) {
  return path.size() >= 8 && path.starts_with("queries/") &&
         std::count(path.begin(), path.end(), '/') == 1 && entry_extension(path) == "scm";
}

Refusal package_error_with_name(Refusal refusal, std::string_view name) {
  refusal.witness = std::string(name);
  return refusal;
}

RefusalOr<std::filesystem::path> join_entry_path(const std::filesystem::path& root,
                                                 std::string_view entry_path) {
  // Must come before the join, since operator/ discards root when the right side is absolute.
  // Validation refuses a leading slash, ".." segments and the colon of a drive letter.
  auto valid = validate_entry_path(entry_path);
  if (!valid.ok()) return std::move(valid).error();
  return root / std::filesystem::path(valid.value());
}

}  // namespace vossik::package
