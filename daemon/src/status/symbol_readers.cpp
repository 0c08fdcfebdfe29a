// Readers of the symbol, search, file and text replies.
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"
#include "status/status_readers_internal.hpp"

namespace vossik::daemon::status {

namespace {

// A row is read from an object only; its name-fallback counts are a group
// read after the row's own fields.
using SymbolRowKind = Flat<SymbolRow>;

}  // namespace

// Uses the flattened reader, not read_record, because part of the row is a nested group whose
// members sit beside the row's own fields in the same object. The list and optional readers below
// get the same treatment through SymbolRowKind, so one row reads alike in every reply.
Result<SymbolRow> decode_symbol_row(ReplyJson value) { return read_flattened<SymbolRow>(value); }
Result<std::vector<SymbolRow>> decode_symbol_rows(ReplyJson value) { return List<SymbolRowKind>::read(value); }
Result<std::optional<SymbolRow>> decode_optional_symbol(ReplyJson value) {
  return Opt<SymbolRowKind>::read(value);
}
Result<std::vector<std::optional<SymbolRow>>> decode_optional_symbols(ReplyJson value) {
  // Opt is inside List here, so null is accepted per element and keeps its place: [row, null]
  // gives two entries, the second empty. Callers can therefore match answers to the ids they asked
  // for by index. Swapping the two wrappers would accept null for the whole list instead.
  return List<Opt<SymbolRowKind>>::read(value);
}
Result<SymbolPage> decode_symbol_page(ReplyJson value) { return Positional<SymbolPage>::read(value); }
Result<TokenTier> decode_token_tier(ReplyJson value) { return Tagged<TokenTier>::read(value); }
Result<SymbolSearch> decode_symbol_search(ReplyJson value) { return read_record<SymbolSearch>(value); }
Result<HandleCandidate> decode_handle_candidate(ReplyJson value) { return read_record<HandleCandidate>(value); }
Result<std::vector<HandleCandidate>> decode_handle_candidates(ReplyJson value) {
  return List<Rec<HandleCandidate>>::read(value);
}
Result<HandleResolution> decode_handle_resolution(ReplyJson value) { return read_record<HandleResolution>(value); }
Result<SymbolNames> decode_symbol_names(ReplyJson value) { return read_record<SymbolNames>(value); }
Result<std::optional<std::vector<std::uint8_t>>> decode_content_hash(ReplyJson value) {
  // The hash travels as a JSON array of byte values, so [1, 255] becomes a vector of two bytes.
  // Null means no hash and gives an empty optional, which differs from [], an optional holding an
  // empty vector.
  return Opt<List<U8>>::read(value);
}
Result<OverlapSymbol> decode_overlap_symbol(ReplyJson value) { return read_flattened<OverlapSymbol>(value); }
Result<std::vector<OverlapSymbol>> decode_overlap_symbols(ReplyJson value) {
  // Flat has to match read_flattened in the single reader above; with Rec the list would read its
  // elements by another rule than decode_overlap_symbol does.
  return List<Flat<OverlapSymbol>>::read(value);
}
Result<FileOverlap> decode_file_overlap(ReplyJson value) { return read_record<FileOverlap>(value); }
Result<std::vector<RankedSymbol>> decode_ranked_symbols(ReplyJson value) {
  return List<Rec<RankedSymbol>>::read(value);
}
Result<std::vector<FileRow>> decode_file_rows(ReplyJson value) { return List<Rec<FileRow>>::read(value); }
Result<std::vector<ReferencedSymbol>> decode_referenced_symbols(ReplyJson value) {
  // Only the entries are positional; the outer value is an ordinary list of any length. For
  // example [["helper", "function", 3]] gives one entry with its name, kind and count taken by
  // position.
  return List<Positional<ReferencedSymbol>>::read(value);
}

Result<TextHit> decode_text_hit(ReplyJson value) { return read_record<TextHit>(value); }
Result<std::optional<FileMatches>> decode_file_matches(ReplyJson value) { return Opt<Rec<FileMatches>>::read(value); }
Result<MatchLine> decode_match_line(ReplyJson value) { return read_record<MatchLine>(value); }
Result<std::optional<std::vector<MatchLine>>> decode_match_lines(ReplyJson value) {
  // Null and [] are kept apart: the first gives an empty optional, the second an optional with no
  // lines in it. A caller that tests only for emptiness of the vector would lose that difference.
  return Opt<List<Rec<MatchLine>>>::read(value);
}
Result<MatchEnclosure> decode_match_enclosure(ReplyJson value) { return read_record<MatchEnclosure>(value); }
Result<std::optional<std::vector<MatchEnclosure>>> decode_match_enclosures(ReplyJson value) {
  return Opt<List<Rec<MatchEnclosure>>>::read(value);
}
Result<std::optional<EnclosingSymbol>> decode_enclosing_symbol(ReplyJson value) {
  return Opt<Rec<EnclosingSymbol>>::read(value);
}
Result<TextHitPage> decode_text_hit_page(ReplyJson value) { return Positional<TextHitPage>::read(value); }
// Read by position like the text hit page above, so the order in which the page's record declares
// its fields is part of the reply format.
Result<FileListPage> decode_file_list_page(ReplyJson value) { return Positional<FileListPage>::read(value); }

}  // namespace vossik::daemon::status
