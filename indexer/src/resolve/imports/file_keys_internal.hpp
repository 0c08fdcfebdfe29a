// The candidate keys of one non-relative import: the import text itself and
// every run of its segments that starts the import or follows a segment that
// names something the project holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/keys/name_keys_internal.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::resolve {

// `known_keys` and `known_names` hold (language, text) pairs: file keys, and
// package tails and directory names (dashes folded).
std::vector<std::string> qualified_name_keys(std::string_view module, std::size_t max_run,
                                             const files::TextPairSet& known_keys,
                                             const files::TextPairSet& known_names, std::string_view lang);

// What the import relation of a pass reads of every file: the file keys
// (temp.file_keys) with the keys' languages, the package tails
// (temp.file_pkg) and the code files' paths. A scoped pass keeps it on the
// connection and takes out and puts back only the files listed in
// temp.key_rel_moved (those whose rows the file keys stage built again, or
// that came, went, or changed kind, path or language), instead of reading
// every key and every code file's path again (0.12 s on the mixed corpus,
// whatever the pass resolved).
struct KeyRelInputs {
  // What one file put in, to take it out again.
  struct File {
    bool present = false;  // a `files` row; `lang` is its language
    std::string lang;
    std::vector<std::string> keys;         // its temp.file_keys rows, repeats kept
    std::optional<std::string> tail;       // its temp.file_pkg row's tail
    std::optional<std::string> code_path;  // the path of a code file
  };

  void add(std::int64_t id, File file);
  void remove(std::int64_t id);
  // Every row of the tables and files (`ids` empty), or those of the files
  // listed in temp.<ids>, put in (after taking out those files' old rows).
  db::IndexStatus read(db::Connection& conn, std::string_view ids = {});
  // A sorted text of the derived maps, to compare two builds.
  std::string describe() const;

  std::uint64_t mark = 0;  // written into temp.key_rel_kept with it
  std::unordered_map<std::int64_t, File> files;
  // key -> the files of its rows (a file once per row).
  std::unordered_map<std::string, std::vector<std::int64_t>> key_files;
  // (language, key) of a present file's keys; (language, tail) of non-empty
  // tails and (language, directory segment, dashes folded) of code files.
  files::TextPairSet known_keys;
  files::TextPairSet known_names;
  std::unordered_map<std::int64_t, std::string> tails;
  CopyPreference copies;
  // The rows behind each member of the sets, and the code files of each
  // (language, directory): a member goes when its last row does.
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, files::TextPairHash> key_uses;
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, files::TextPairHash> name_uses;
  std::unordered_map<std::string, std::size_t> dir_files;
};

// The name the inputs are kept under on the connection.
inline constexpr std::string_view kKeyRelInputsState = "resolve.key_rel_inputs";

// The inputs as the last scoped pass on the connection left them, while the
// connection's tables still are what they were built with; none otherwise
// (a first pass, a full pass since, a pass rolled back).
db::IndexResult<std::shared_ptr<const KeyRelInputs>> kept_key_rel_inputs(db::Connection& conn);

// The package tail of a package directory key: its last piece, dashes
// folded ("py/my-pkg" -> "my_pkg"), as temp.file_pkg and temp.file_anch
// hold it and as the qualified tier matches it.
std::string package_tail(const std::string& root);

struct Pass;

// The code files of the index with their copies, as the import key stage
// read them; a pass run in parts without that stage reads them into
// `read_here`.
db::IndexResult<const CopyPreference*> code_file_copies(Pass& pass, CopyPreference& read_here);

}  // namespace vossik::indexer::resolve
