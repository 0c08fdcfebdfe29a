// A broken invariant, raised where it is found. Errors are values everywhere
// else; `panic` is for what no caller can handle, and throws a `Panic` that
// carries the place it was raised, which the panic reports print as
// "file:line:column". An exception thrown by a library carries no place.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace vossik::platform {

class Panic : public std::logic_error {
 public:
  Panic(const std::string& message, std::source_location where) : std::logic_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// "file:line:column".
std::string source_location_text(const std::source_location& where);

// Where `e` was raised: a `Panic`'s place, else "<unknown: a <type> carries
// no source location>".
std::string panic_location(const std::exception& e);
// The same for the exception being handled (inside a catch block); a
// payload that is no `std::exception` is named as such.
std::string current_panic_location();

}  // namespace vossik::platform
