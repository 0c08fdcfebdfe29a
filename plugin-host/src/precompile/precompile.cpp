/*
 * Turns a guest module into its precompiled form: parse, validate, check the contract, instrument,
 * validate again, write, then attach the custom sections. The in-memory step returns an error for
 * any module it refuses, and the file step maps the outcome to an exit status and one line on
 * standard error. The output is written only once the whole module has been built.
 */
#include "vossik/plugin_host/precompile.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error.h>
#include <wabt/stream.h>
#include <wabt/validator.h>

#include "guest_contract_internal.hpp"
#include "module_sections_internal.hpp"
#include "vossik/abi/build_identity.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/plugin_host/exit_status.hpp"

namespace vossik::plugin_host {
namespace {

std::string first_error(const wabt::Errors& errors, std::string_view fallback) {
  return errors.empty() ? std::string(fallback) : errors.front().message;
}

void say(std::string_view text) {
  std::string line(text);
  // The newline is added first so that text and line end go out in a single write.
  line += '\n';
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Result<std::string> precompile_module(std::string_view wasm) {
  // Taken from the raw bytes before parsing; the views lead into `wasm` and are used again after
  // the module is rewritten.
  const auto sections = custom_sections(wasm);
  if (!sections) return Error("not a WebAssembly module");

  const wabt::Features features = guest_features();
  wabt::Module module;
  wabt::Errors errors;
  const wabt::ReadBinaryOptions read_options(features, nullptr, false, true, false);
  if (wabt::Failed(wabt::ReadBinaryIr("extractor", wasm.data(), wasm.size(), read_options, &errors, &module)))
    return Error("not a valid WebAssembly module: " + first_error(errors, "unreadable"));
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features))))
    return Error("not a valid WebAssembly module: " + first_error(errors, "invalid"));
  // This has to precede the instrumentation, which relies on the single memory and adds exports
  // under the reserved prefix.
  if (auto fault = guest_contract_fault(module, *sections, false)) return Error(std::move(*fault));

  const Instrumentation marks = instrument_module(module);
  // The second pass checks the inserted code and indices before anything is serialized.
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features))))
    return Error("the instrumented module does not validate: " + first_error(errors, "invalid"));

  wabt::MemoryStream stream;
  const wabt::WriteBinaryOptions write_options(features, true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options)))
    return Error("the instrumented module cannot be written");
  const auto& buffer = stream.output_buffer().data;
  std::string out(buffer.begin(), buffer.end());

  // Only the kind table is carried over; other custom sections of the input do not reach the
  // output. The contract has ensured there is exactly one.
  for (const CustomSection& s : *sections)
    if (s.name == KINDS_SECTION) append_custom_section(out, s.name, s.content);
  CwasmIdentity identity;
  identity.engine = std::string(abi::ENGINE_TEXT);
  // The digest covers the input as received, not the instrumented output.
  crypto_hash_sha256(identity.source_sha256.data(), reinterpret_cast<const unsigned char*>(wasm.data()),
                     wasm.size());
  identity.fuel_global = marks.fuel_global;
  identity.grow_denied_global = marks.grow_denied_global;
  append_custom_section(out, CWASM_SECTION, encode_cwasm_identity(identity));
  return out;
}

int precompile_file(const std::filesystem::path& in, const std::filesystem::path& out) {
  auto bytes = platform::read_regular_file_capped(in, MAX_MODULE_BYTES);
  if (!bytes) {
    say(bytes.error().one_line());
    // A file over the size limit counts as a refused module, other read failures as I/O errors.
    return bytes.error().sys_errno() == EFBIG ? EXIT_MODULE_REFUSED : EXIT_IO;
  }
  auto module = precompile_module(*bytes);
  if (!module) {
    say(in.string() + ": " + module.error().message());
    return EXIT_MODULE_REFUSED;
  }
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = platform::write_file_atomic(out, *module, options); !written) {
    say(written.error().one_line());
    return EXIT_IO;
  }
  return EXIT_OK;
}

}  // namespace vossik::plugin_host
