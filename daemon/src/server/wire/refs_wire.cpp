// The positional reference pages, which older clients read.
#include "server/wire/records_text_internal.hpp"

namespace vossik::daemon::wire {

// Meaning lies in position alone, so the write order is the format.
void append_refs_positional(std::string& out, const RefsReply& r, bool long_form) {
  core::JsonTextWriter w(out);
  w.begin_array();
  write_wire(w, r.rows);
  write_wire(w, r.definition);
  w.unsigned_integer(r.counts.visible_total);
  // The longer form only adds at the end; elements 0 to 2 are the same in both forms.
  if (long_form) {
    w.unsigned_integer(r.counts.excluded_total);
    write_wire(w, r.counts.visible_resolved);
  }
  w.end_array();
}

void append_callers_positional(std::string& out, const CallersReply& r, bool long_form) {
  core::JsonTextWriter w(out);
  w.begin_array();
  write_wire(w, r.rows);
  w.unsigned_integer(r.counts.visible_total);
  // Last for the same reason: the short form must remain a prefix of the long one.
  if (long_form) w.unsigned_integer(r.counts.excluded_total);
  w.end_array();
}

}  // namespace vossik::daemon::wire
