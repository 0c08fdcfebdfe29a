/*
 * Packs one request, its path, text, name tables and syntax tree, into a single block that the
 * guest can read by offset. The header is reserved first and filled in as each part finds its
 * place. Names are gathered with relative offsets, which are shifted once the position of the
 * names area is known. Tree nodes come last, and each node's descendant count is patched in when
 * the walk leaves it.
 */
#include "input_block_internal.hpp"

#include <cstring>
#include <vector>

#include "vossik/platform/le_bytes.hpp"

namespace vossik::plugin_host {
namespace {

using platform::append_le;

// Overwrites four bytes that must already exist; 0x01020304 is stored as 04 03 02 01.
void put_u32_at(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

struct NameTable {
  std::string entries;
  std::string names;
};

// Adds one 8-byte entry and the name's bytes. Length and bytes are both cut at 0xffff, so they
// agree for longer names.
void add_name(NameTable& t, std::string_view name, bool named) {
  append_le<std::uint32_t>(t.entries, static_cast<std::uint32_t>(t.names.size()));  // fixed up later
  append_le<std::uint16_t>(t.entries, static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xffff)));
  t.entries.push_back(named ? 1 : 0);
  t.entries.push_back(0);
  t.names.append(name.substr(0, 0xffff));
}

// Name offsets were written relative to the names area; make them absolute.
void rebase(std::string& entries, std::uint32_t base) {
  // With base 500, a name at relative offset 12 ends up at 512.
  for (std::size_t at = 0; at + 8 <= entries.size(); at += 8)
    put_u32_at(entries, at, platform::load_le<std::uint32_t>(entries.data() + at) + base);
}

void write_nodes(std::string& out, const TSTree* tree, std::uint32_t& count) {
  count = 0;
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  // Indices of the open nodes from the root down.
  std::vector<std::uint32_t> open;
  // Kept as an offset because appending may move the string's buffer.
  const std::size_t base = out.size();
  auto close = [&](std::uint32_t index) {
    // Nodes are numbered in pre-order, so all those added since this one are its descendants: if
    // node 2 closes when count is 6, they are 3, 4 and 5, and 6 - 1 - 2 gives 3. The count sits 20
    // bytes into the record, after four u16 and three u32 fields.
    put_u32_at(out, base + static_cast<std::size_t>(index) * NODE_RECORD_BYTES + 20, count - 1 - index);
  };
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const std::uint32_t index = count++;
    std::uint16_t flags = 0;
    if (ts_node_is_named(node)) flags |= kNodeNamed;
    if (ts_node_is_extra(node)) flags |= kNodeExtra;
    if (ts_node_is_missing(node)) flags |= kNodeMissing;
    if (ts_node_is_error(node)) flags |= kNodeError;
    const std::uint16_t kind = ts_node_is_error(node) ? ERROR_KIND : ts_node_symbol(node);
    append_le<std::uint16_t>(out, kind);
    append_le<std::uint16_t>(out, ts_tree_cursor_current_field_id(&cursor));
    append_le<std::uint16_t>(out, flags);
    append_le<std::uint16_t>(out, 0);
    append_le<std::uint32_t>(out, open.empty() ? NO_PARENT : open.back());
    append_le<std::uint32_t>(out, ts_node_start_byte(node));
    append_le<std::uint32_t>(out, ts_node_end_byte(node));
    append_le<std::uint32_t>(out, 0);  // descendants, set when the node closes

    if (ts_tree_cursor_goto_first_child(&cursor)) {
      open.push_back(index);
      continue;
    }
    close(index);
    // With no sibling left, the parent is complete too, so the walk climbs and closes ancestors
    // until one has a next sibling. Once the root is closed, open is empty and the walk ends.
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (open.empty() || !ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
      close(open.back());
      open.pop_back();
    }
  }
}

}  // namespace

std::string build_input_block(std::string_view path, std::string_view text, const TSLanguage* language,
                              const TSTree* tree) {
  NameTable kinds;
  NameTable fields;
  if (language != nullptr) {
    const std::uint32_t symbols = ts_language_symbol_count(language);
    for (std::uint32_t id = 0; id < symbols; ++id) {
      const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(id));
      // A symbol without a name still gets an entry, since the guest finds entries by id.
      add_name(kinds, name != nullptr ? name : "",
               ts_language_symbol_type(language, static_cast<TSSymbol>(id)) == TSSymbolTypeRegular);
    }
    const std::uint32_t field_count = ts_language_field_count(language);
    // Field ids start at 1, so the bound is inclusive and slot 0 holds an empty name; three fields
    // make four entries.
    for (std::uint32_t id = 0; id <= field_count; ++id) {
      const char* name = id == 0 ? "" : ts_language_field_name_for_id(language, static_cast<TSFieldId>(id));
      add_name(fields, name != nullptr ? name : "", true);
    }
  }

  std::string out(INPUT_HEADER_BYTES, '\0');
  std::memcpy(out.data(), INPUT_MAGIC.data(), 4);
  put_u32_at(out, 4, INPUT_HEADER_BYTES);
  put_u32_at(out, 8, tree != nullptr && ts_node_has_error(ts_tree_root_node(tree)) ? 1 : 0);
  put_u32_at(out, 12, static_cast<std::uint32_t>(out.size()));
  put_u32_at(out, 16, static_cast<std::uint32_t>(path.size()));
  out.append(path);
  // Taken before the append, so it marks where the text starts: a path of 10 bytes after the
  // 52-byte header puts it at 62.
  put_u32_at(out, 20, static_cast<std::uint32_t>(out.size()));
  put_u32_at(out, 24, static_cast<std::uint32_t>(text.size()));
  out.append(text);
  // Computed ahead of the appends below, which must keep this order. With kind_at 100, three kinds
  // put field_at at 124, and two field entries put names_at at 140.
  const auto kind_at = static_cast<std::uint32_t>(out.size());
  const auto field_at = static_cast<std::uint32_t>(kind_at + kinds.entries.size());
  const auto names_at = static_cast<std::uint32_t>(field_at + fields.entries.size());
  rebase(kinds.entries, names_at);
  rebase(fields.entries, static_cast<std::uint32_t>(names_at + kinds.names.size()));
  put_u32_at(out, 28, kind_at);
  put_u32_at(out, 32, static_cast<std::uint32_t>(kinds.entries.size() / 8));
  put_u32_at(out, 36, field_at);
  put_u32_at(out, 40, static_cast<std::uint32_t>(fields.entries.size() / 8));
  out += kinds.entries;
  out += fields.entries;
  out += kinds.names;
  out += fields.names;
  while (out.size() % 4 != 0) out.push_back('\0');
  // The padding makes this a multiple of 4, for example 141 becomes 144, and 24-byte records keep
  // every node aligned to 4 within the block.
  put_u32_at(out, 44, static_cast<std::uint32_t>(out.size()));
  std::uint32_t nodes = 0;
  if (tree != nullptr) write_nodes(out, tree, nodes);
  // Stays 0 without a tree, while the node offset then points at the end of the block.
  put_u32_at(out, 48, nodes);
  return out;
}

}  // namespace vossik::plugin_host
