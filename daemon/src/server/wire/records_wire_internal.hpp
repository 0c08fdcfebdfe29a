// The wire form of every result record as a JSON value, from the field
// table beside each record (`vossik/daemon/records/wire_fields.hpp`):
// members in declared order, each under its own omission rule, tagged
// variants with `state` first, positional records as arrays. Conversion
// cannot fail.
#pragma once

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/daemon/records/wire_json.hpp"

namespace vossik::daemon::wire {

using Json = nlohmann::ordered_json;

// A record, a list or an optional of them (null when absent), or a value.
template <class T>
Json to_wire(const T& value) {
  return wire_json(value);
}

}  // namespace vossik::daemon::wire
