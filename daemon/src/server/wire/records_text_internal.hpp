// The short reads' replies written straight into their text: the same bytes
// the JSON tree of `records_wire_internal.hpp` serialises to, from the same
// member lists.
#pragma once

#include <optional>
#include <string>

#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::daemon::wire {

void append_wire(std::string& out, const SymbolRow& row);
void append_wire(std::string& out, const std::optional<SymbolRow>& row);  // null when absent
void append_wire(std::string& out, const SymbolPage& page);               // [rows, total]
void append_wire(std::string& out, const RefRow& row);
// The positional reference pages: [rows, definition, visible_total,
// excluded_total, visible_resolved] (long) or [rows, definition,
// visible_total] (short).
void append_refs_positional(std::string& out, const RefsReply& reply, bool long_form);
// [rows, visible_total, excluded_total] (long) or [rows, visible_total].
void append_callers_positional(std::string& out, const CallersReply& reply, bool long_form);

}  // namespace vossik::daemon::wire
