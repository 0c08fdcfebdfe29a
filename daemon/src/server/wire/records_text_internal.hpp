// The short reads' replies written straight into their text, with the same
// bytes the JSON value of `records_wire_internal.hpp` serialises to: the
// short reads answer many calls a second, and building a value only to
// serialise it at once cost them more than the query.
#pragma once

#include <string>

#include "vossik/core/json_writer.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/daemon/records/wire_fields.hpp"

namespace vossik::daemon::wire {

// A record, a list or an optional of them (null when absent), or a value.
template <class T>
void append_wire(std::string& out, const T& value) {
  core::JsonTextWriter w(out);
  write_wire(w, value);
}

// The positional reference pages: [rows, definition, visible_total,
// excluded_total, visible_resolved] (long) or [rows, definition,
// visible_total] (short).
void append_refs_positional(std::string& out, const RefsReply& reply, bool long_form);
// [rows, visible_total, excluded_total] (long) or [rows, visible_total].
void append_callers_positional(std::string& out, const CallersReply& reply, bool long_form);

}  // namespace vossik::daemon::wire
