// Compact JSON text in the layout our wire formats fix, which nlohmann's own
// `dump` does not produce: floats in the shortest form that reads back to the
// same double, plain for magnitudes from 1e-5 up to (not including) 1e16 and
// always with a digit after the point there (`0.00001`, `100.0`), otherwise
// one digit, an optional fraction and an exponent without padding (`1e+16`,
// `1.5e-6`); NaN and infinities as null. Strings escape only the quotation
// mark, the reverse solidus and the controls below U+0020 (`\b \t \n \f \r`,
// else `\u00xx` in lower case); DEL and non-ASCII stay raw UTF-8. Objects are
// written in their stored member order, with no white space anywhere.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vossik::core {

// Appends `value` as compact JSON text.
void append_json(std::string& out, const nlohmann::ordered_json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

// The pieces, for writers that print records without building a value first.
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, double value);

}  // namespace vossik::core
