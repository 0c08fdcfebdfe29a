// The block the worker writes into guest memory for one request (guest ABI
// 2; docs/guest-abi.md), integers little-endian:
//
//   header (52 bytes): "QGI2" | u32 header bytes | u32 flags (bit 0: the
//     tree has errors) | u32 path offset | u32 path length | u32 text offset
//     | u32 text length | u32 kind table offset | u32 kind count | u32 field
//     table offset | u32 field count | u32 node offset | u32 node count
//   path, text
//   kind table: per symbol id, 8 bytes: u32 name offset | u16 name length |
//     u8 named | u8 0
//   field table: per field id (0 is "no field"), the same 8-byte form
//   names
//   nodes in pre-order, 24 bytes each: u16 kind (0xFFFF an error node) |
//     u16 field id | u16 flags (1 named, 2 extra, 4 missing, 8 error) | u16 0
//     | u32 parent index (0xFFFFFFFF for the root) | u32 start byte | u32 end
//     byte | u32 descendant count
//
// Offsets count from the start of the block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

namespace vossik::plugin_host {

inline constexpr std::string_view INPUT_MAGIC = "QGI2";
inline constexpr std::uint32_t INPUT_HEADER_BYTES = 52;
inline constexpr std::uint32_t NODE_RECORD_BYTES = 24;
inline constexpr std::uint16_t ERROR_KIND = 0xFFFF;
inline constexpr std::uint32_t NO_PARENT = 0xFFFFFFFF;

enum NodeFlag : std::uint16_t {
  kNodeNamed = 1,
  kNodeExtra = 2,
  kNodeMissing = 4,
  kNodeError = 8,
};

// `language` and `tree` may be null (no grammar): no kinds, fields or nodes.
// The nodes are written with an explicit cursor walk, never by recursion.
std::string build_input_block(std::string_view path, std::string_view text, const TSLanguage* language,
                              const TSTree* tree);

}  // namespace vossik::plugin_host
