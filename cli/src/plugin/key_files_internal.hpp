// Key files and the replace-write of the key, signature and trust commands.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "vossik/package/signature.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli::plugin {

// The target with its extension replaced by "tmp" (acme.key -> acme.tmp).
std::filesystem::path replace_temp_path(const std::filesystem::path& target);

// Writes `bytes` to the temporary path, then renames it over `target`.
// Errors: "writing {temp}" or "renaming into {target}: {cause}".
Status replace_write(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// 64 lower-case hex digits (white space around them trimmed), at most 96
// bytes read. Errors name the file and the label ("public key", "secret key").
Result<package::PublicKey> read_public_key_file(const std::filesystem::path& path);
Result<package::SecretSeed> read_secret_key_file(const std::filesystem::path& path);

}  // namespace vossik::cli::plugin
