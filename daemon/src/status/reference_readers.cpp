// Readers of the reference and import replies: rows, counts, the current
// object forms and the positional pages.
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"

namespace vossik::daemon::status {

Result<RefRow> decode_ref_row(ReplyJson value) { return read_record<RefRow>(value); }
Result<std::vector<RefRow>> decode_ref_rows(ReplyJson value) { return List<Rec<RefRow>>::read(value); }
Result<std::optional<RefInfluence>> decode_ref_influence(ReplyJson value) {
  return Opt<Rec<RefInfluence>>::read(value);
}
Result<RefCounts> decode_ref_counts(ReplyJson value) { return read_record<RefCounts>(value); }

Result<RefsReply> decode_refs_reply_object(ReplyJson value) {
  // The shape is checked here because read_record also accepts an array in declared field order.
  // Without the test, a positional reply such as [rows, definition, total] could be tried as the
  // object form instead of being refused with the type error.
  if (!value.is_object()) return invalid_type(value, "struct RefsReply");
  return read_record<RefsReply>(value);
}

Result<CallersReply> decode_callers_reply_object(ReplyJson value) {
  if (!value.is_object()) return invalid_type(value, "struct CallersReply");
  return read_record<CallersReply>(value);
}

Result<RefsTriple> decode_refs_triple(ReplyJson value) {
  // The extra parentheses keep the commas between the template arguments from splitting the
  // macro's argument. An input of [[], null, 0] gives no rows, no definition and a total of 0. On
  // failure the macro returns the error before a RefsTriple is built.
  VOSSIK_TRY_ASSIGN(auto t, (Tuple<List<Rec<RefRow>>, Opt<Rec<RefRow>>, U64>::read(value)));
  // The tuple is a local that is not used again, so the row vector and the definition are moved
  // out of it, while the total is a plain integer and is copied.
  return RefsTriple{std::move(std::get<0>(t)), std::move(std::get<1>(t)), std::get<2>(t)};
}

Result<CalleesPage> decode_edges_triple(ReplyJson value) { return Positional<CalleesPage>::read(value); }

Result<ImportRow> decode_import_row(ReplyJson value) { return read_record<ImportRow>(value); }
Result<std::vector<ImportRow>> decode_import_rows(ReplyJson value) { return List<Rec<ImportRow>>::read(value); }

Result<ImportPage> decode_import_page(ReplyJson value) { return Positional<ImportPage>::read(value); }

Result<ImportersReply> decode_importers_reply_object(ReplyJson value) {
  // As with the other object forms, an array is turned away before read_record could match its
  // elements to fields by position.
  if (!value.is_object()) return invalid_type(value, "struct ImportersReply");
  return read_record<ImportersReply>(value);
}

Result<UseHandle> decode_use_handle(ReplyJson value) { return read_record<UseHandle>(value); }
Result<std::vector<UseHandle>> decode_use_handles(ReplyJson value) { return List<Rec<UseHandle>>::read(value); }

}  // namespace vossik::daemon::status
