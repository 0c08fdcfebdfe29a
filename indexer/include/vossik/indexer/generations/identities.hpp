// What a generation of plug-in results was made with: the activation inputs
// (packages, grants, engine, index settings), their digest, the rows that pin
// a generation to them, and the fingerprint of the active generation's rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/build_identity.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/identity.hpp"

namespace vossik::indexer::generations {

inline constexpr std::string_view PROGRAM_VERSION_TEXT = abi::PROGRAM_VERSION;
// The engine that runs plug-in extractors, the same text the worker reports.
inline constexpr std::string_view ENGINE_IDENTITY_TEXT = abi::ENGINE_TEXT;
inline constexpr std::uint64_t DEFAULT_FILE_SIZE_LIMIT = 2097152;

// The index settings that change what extraction produces: the effective
// file-size limit when not the default, and the root's extra ignores.
std::vector<package::IndexKnob> index_knobs_text(const std::filesystem::path& root);

// The host part of every identity; `engine_text` is the worker's build line
// when the set holds a package and a paired worker was found, else
// `ENGINE_IDENTITY_TEXT`.
package::EngineIdentity host_identity(std::string_view engine_text);

struct ActivePackage;

// Canonical inputs over this run's active packages (those with a claim).
package::ActivationInputs activation_inputs(const std::filesystem::path& root,
                                            const std::vector<std::shared_ptr<const ActivePackage>>& active,
                                            std::optional<std::string_view> worker_build_line);

// Canonical inputs over planned packages: a package whose digest or
// extraction identity is not "sha256:" + 64 lower-case hex digits is left out.
package::ActivationInputs approved_activation_inputs(const std::filesystem::path& root,
                                                     const std::vector<package::PlannedPackage>& planned,
                                                     std::optional<std::string_view> worker_build_line);
// The identity of the set with no package and no index setting.
std::string builtin_activation_identity();

// Records the generation's package set and activation digest, inside the
// caller's transaction.
db::IndexStatus pin_generation_packages(db::Connection& conn, std::int64_t generation,
                                        const package::ActivationInputs& inputs);

// Writes the bridge rows of a pending generation from the inputs pinned into
// it, granted as the planned packages say; the number of rows inserted.
db::IndexResult<std::int64_t> sync_pending_capabilities(db::Connection& conn, std::int64_t pending,
                                                        const package::ActivationInputs& inputs,
                                                        const std::vector<package::PlannedPackage>& planned);
// Replaces one package key's bridge rows in a generation; rows inserted.
db::IndexResult<std::int64_t> rewrite_language_bridges(db::Connection& conn, std::int64_t generation,
                                                       std::string_view package_key,
                                                       const std::vector<package::BridgeDecl>& bridges,
                                                       const std::vector<std::string>& granted_renderings);

// Counts and id sums of the active generation's rows.
struct ActiveFingerprint {
  std::int64_t symbols = 0;
  std::int64_t symbol_ids = 0;
  std::int64_t refs = 0;
  std::int64_t ref_ids = 0;
  std::int64_t ref_targets = 0;
  std::int64_t imports = 0;
  std::int64_t import_ids = 0;
  std::int64_t files = 0;
  std::int64_t contributions = 0;
  std::int64_t grants = 0;
  std::int64_t grant_components = 0;
  friend bool operator==(const ActiveFingerprint&, const ActiveFingerprint&) = default;
};
// "ActiveFingerprint { symbols: 1, ... }".
std::string debug_text(const ActiveFingerprint& fp);
db::IndexResult<ActiveFingerprint> active_fingerprint(db::Connection& conn);

}  // namespace vossik::indexer::generations
