/*
 * Throws a Panic that carries a source location, and later turns an exception into
 * file:line:column text. current_panic_location unwraps the exception being handled and passes it
 * to panic_location, which names the demangled type when the exception is no Panic.
 */
#include "vossik/platform/panic.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vossik::platform {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter; on failure the raw
  // name is returned.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string without_place(const std::string& type) { return "<unknown: a " + type + " carries no source location>"; }

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string source_location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

std::string panic_location(const std::exception& e) {
  if (const auto* raised = dynamic_cast<const Panic*>(&e)) return source_location_text(raised->where());
  return without_place(demangled(typeid(e).name()));
}

std::string current_panic_location() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "<unknown>";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return panic_location(e);
  } catch (...) {
    // No std::exception base here, so the C++ runtime is asked for the type: after `throw 42` the
    // text names int.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return without_place(type ? demangled(type->name()) : std::string("non-standard exception"));
  }
}

}  // namespace vossik::platform
