// Modules for the tests, written in the text format and turned into binaries
// with the engine's own parser; the guest contract's sections appended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <wabt/binary-writer.h>
#include <wabt/resolve-names.h>
#include <wabt/stream.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include "precompile/guest_contract_internal.hpp"
#include "precompile/module_sections_internal.hpp"
#include "vossik/platform/le_bytes.hpp"

namespace vossik::plugin_host::testing {

// Parses the text, resolves its names and writes the binary, with `guest_features()` for both
// reading and writing. Failure does not throw: a message such as "unparsable" or "wat error: ..."
// is returned in place of the binary, so a typo in a test's module shows up wherever that string
// is next used as wasm.
inline std::string wat_to_wasm(std::string_view wat) {
  wabt::Errors errors;
  auto lexer = wabt::WastLexer::CreateBufferLexer("test.wat", wat.data(), wat.size(), &errors);
  std::unique_ptr<wabt::Module> module;
  wabt::WastParseOptions options(guest_features());
  // Names such as `$emit` must become indices before writing, because the binary format refers to
  // functions and locals by index. The `||` also keeps name resolution away from a module that did
  // not parse.
  if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &options)) ||
      wabt::Failed(wabt::ResolveNamesModule(module.get(), &errors)))
    return errors.empty() ? "unparsable" : "wat error: " + errors.front().message;
  wabt::MemoryStream stream;
  // The flags ask for canonical LEB128 sizes, no relocation data and no debug name section.
  wabt::WriteBinaryOptions write(guest_features(), true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write))) return "unwritable";
  const auto& data = stream.output_buffer().data;
  return std::string(data.begin(), data.end());
}

// Layout, little-endian and unpadded: a u32 count, then per entry a u16 id, a one-byte named flag,
// a u16 name length and the name bytes. One entry with id 7, named, "id" takes 4 + 2 + 1 + 2 + 2 =
// 11 bytes. A name has to fit the 16-bit length.
inline std::string kind_table(const std::vector<KindEntry>& kinds) {
  std::string out;
  platform::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(kinds.size()));
  for (const KindEntry& k : kinds) {
    platform::append_le<std::uint16_t>(out, k.id);
    out.push_back(k.named ? 1 : 0);
    platform::append_le<std::uint16_t>(out, static_cast<std::uint16_t>(k.name.size()));
    out += k.name;
  }
  return out;
}

// A module with the kind table section added.
inline std::string guest_module(std::string_view wat, const std::vector<KindEntry>& kinds = {}) {
  std::string wasm = wat_to_wasm(wat);
  append_custom_section(wasm, KINDS_SECTION, kind_table(kinds));
  return wasm;
}

// The body of a guest that keeps the contract; `extract` is the body of
// `vossik_extract` (params $ptr $len, result i32), with a bump allocator.
inline std::string guest_wat(std::string_view extract, std::string_view extra = "",
                             std::string_view memory = "(memory (export \"memory\") 2)") {
  // `vossik_alloc` hands out addresses from 1024 up and frees nothing. With 2 pages (131072
  // bytes), a first request of 200000 moves `$next` to 201024, so memory grows by (200000 >> 16) +
  // 1 = 4 pages. A refused grow returns 0, and `$next` stays advanced.
  std::string wat = "(module\n";
  wat += "  (import \"vossik\" \"emit\" (func $emit (param i32 i32)))\n  ";
  wat += memory;
  wat +=
      "\n  (global $next (mut i32) (i32.const 1024))\n"
      "  (func (export \"vossik_abi_version\") (result i32) (i32.const 2))\n"
      "  (func $alloc (export \"vossik_alloc\") (param $n i32) (result i32) (local $p i32)\n"
      "    (local.set $p (global.get $next))\n"
      "    (global.set $next (i32.add (global.get $next) (local.get $n)))\n"
      "    (block $fits (br_if $fits (i32.le_u (global.get $next) (i32.mul (memory.size) (i32.const 65536))))\n"
      "      (if (i32.eq (memory.grow (i32.add (i32.shr_u (local.get $n) (i32.const 16)) (i32.const 1)))\n"
      "                  (i32.const -1)) (then (return (i32.const 0)))))\n"
      "    (local.get $p))\n"
      "  (func (export \"vossik_extract\") (param $ptr i32) (param $len i32) (result i32)\n";
  wat += extract;
  wat += ")\n";
  // `extra` lands after the closing parenthesis of `vossik_extract`, so it holds module-level
  // fields such as further functions or data.
  wat += extra;
  wat += ")\n";
  return wat;
}

}  // namespace vossik::plugin_host::testing
