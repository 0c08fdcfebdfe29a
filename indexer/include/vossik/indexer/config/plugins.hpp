// Plug-in requests (`[[plugins]]`) and update entries (`[update."<id>"]`)
// of `.vossik.toml`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::config {

// One `[[plugins]]` entry.
struct PluginRequest {
  std::string digest;               // an install identity, "sha256:" + 64 hex
  std::optional<std::string> file;  // stored as written, never opened here
};

// Where update candidates come from.
enum class UpdateFrom { url, registry };

// "url", "registry".
std::string_view to_string(UpdateFrom from);

// One `[update."<package id>"]` entry.
struct UpdateConfig {
  std::optional<std::string> source;
  UpdateFrom from = UpdateFrom::url;
  bool auto_apply = false;
};

// Update entries by package id, iterated in byte order of the id.
using UpdateMap = std::map<std::string, UpdateConfig, std::less<>>;

// The check the loader runs once the whole file has been read: every entry in
// ascending package-id order must name exactly one source (a non-blank
// `source` with `from = "url"`, or `from = "registry"` without `source`). The
// first entry that fails gives the error.
Status check_update_entries(const UpdateMap& update);

// Whether an update state is one a person has to act on: exactly "available"
// or "unreachable".
bool is_pending_update_state(std::string_view state);

// The entries of an update record (anything with a `packages` list whose
// elements have a `state` text) that need attention, in record order, as
// pointers into `record`.
template <class Record>
auto pending_update_records(const Record& record) {
  using Entry = std::remove_cv_t<std::remove_reference_t<decltype(*std::begin(record.packages))>>;
  std::vector<const Entry*> out;
  for (const auto& entry : record.packages)
    if (is_pending_update_state(entry.state)) out.push_back(&entry);
  return out;
}

}  // namespace vossik::indexer::config
