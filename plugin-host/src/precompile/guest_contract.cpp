/*
 * Judges a parsed module against the guest ABI and reports the first rule it breaks, or nothing.
 * Imports are checked first, then the memory, the exports and last the custom sections, which the
 * caller passes in separately. The `precompiled` flag decides whether export names under the
 * reserved prefix are tolerated and whether an identity section must be present or absent. The
 * feature set here also keeps out constructs that the instrumentation does not handle.
 */
#include <fmt/format.h>

#include "guest_contract_internal.hpp"

namespace vossik::plugin_host {
namespace {

using wabt::Type;

// A function declared through the type table takes its signature from there; the inline one is the
// fallback. The pointer leads into the module and is valid only while that lives unchanged.
const wabt::FuncSignature* signature_of(const wabt::Module& module, const wabt::Func& func) {
  if (func.decl.has_func_type) {
    const wabt::FuncType* type = module.GetFuncType(func.decl.type_var);
    if (type != nullptr) return &type->sig;
  }
  return &func.decl.sig;
}

bool has_signature(const wabt::Module& module, const wabt::Func& func, std::vector<Type> params,
                   std::vector<Type> results) {
  const wabt::FuncSignature* sig = signature_of(module, func);
  return sig->param_types == params && sig->result_types == results;
}

// An optional export may be absent, but once present it is held to the same kind and signature as
// a required one.
std::optional<std::string> check_export(const wabt::Module& module, std::string_view name, std::vector<Type> params,
                                        std::vector<Type> results, bool required) {
  const wabt::Export* e = module.GetExport(name);
  if (e == nullptr) {
    if (!required) return std::nullopt;
    return fmt::format("the export `{}` is missing", name);
  }
  if (e->kind != wabt::ExternalKind::Func) return fmt::format("the export `{}` is not a function", name);
  const wabt::Func* func = module.GetFunc(e->var);
  if (func == nullptr || !has_signature(module, *func, std::move(params), std::move(results)))
    return fmt::format("the export `{}` has the wrong signature", name);
  return std::nullopt;
}

}  // namespace

wabt::Features guest_features() {
  wabt::Features features;  // the defaults of this engine version, fixed by the version check
  features.disable_threads();
  // The instrumentation descends into blocks, ifs and loops only, so code inside a try body would
  // be neither charged nor have its `memory.grow` replaced.
  features.disable_exceptions();
  features.disable_tail_call();
  // The grow guard takes and returns i32 page counts, whereas a 64-bit memory grows by i64.
  features.disable_memory64();
  // The guard grows memory 0 and no other.
  features.disable_multi_memory();
  features.disable_relaxed_simd();
  return features;
}

std::optional<std::string> guest_contract_fault(const wabt::Module& module,
                                                const std::vector<CustomSection>& sections, bool precompiled) {
  for (const wabt::Import* import : module.imports) {
    const bool emit = import->module_name == EMIT_MODULE && import->field_name == EMIT_FIELD;
    if (!emit) return fmt::format("the import `{}.{}` is not allowed", import->module_name, import->field_name);
    if (import->kind() != wabt::ExternalKind::Func)
      return fmt::format("the import `{}.{}` is not a function", import->module_name, import->field_name);
    const auto* func_import = wabt::cast<wabt::FuncImport>(import);
    if (!has_signature(module, func_import->func, {Type::I32, Type::I32}, {}))
      return fmt::format("the import `{}.{}` has the wrong signature", import->module_name, import->field_name);
  }
  // Each import that got this far is the emit function, so a count of two means a duplicate.
  if (module.num_func_imports > 1) return std::string("`vossik.emit` is imported more than once");
  if (module.num_memory_imports != 0) return std::string("the memory is imported");
  if (module.memories.size() != 1) return fmt::format("the module has {} memories, not one", module.memories.size());
  const wabt::Export* memory = module.GetExport(EXPORT_MEMORY);
  if (memory == nullptr || memory->kind != wabt::ExternalKind::Memory)
    return std::string("the memory is not exported as `memory`");

  // The instrumentation adds exports under this prefix, so an input must leave it free. The ABI
  // names, such as `vossik_alloc`, have an underscore where the prefix has a dot and do not match.
  if (!precompiled)
    for (const wabt::Export* e : module.exports)
      if (std::string_view(e->name).starts_with(RESERVED_EXPORT_PREFIX))
        return fmt::format("the export `{}` uses the reserved prefix `{}`", e->name, RESERVED_EXPORT_PREFIX);
  if (auto f = check_export(module, EXPORT_ABI_VERSION, {}, {Type::I32}, true)) return f;
  if (auto f = check_export(module, EXPORT_ALLOC, {Type::I32}, {Type::I32}, true)) return f;
  if (auto f = check_export(module, EXPORT_EXTRACT, {Type::I32, Type::I32}, {Type::I32}, true)) return f;
  if (auto f = check_export(module, EXPORT_INITIALIZE, {}, {}, false)) return f;

  int kinds = 0;
  int identities = 0;
  for (const CustomSection& s : sections) {
    if (s.name == CWASM_SECTION) ++identities;
    if (s.name != KINDS_SECTION) continue;
    ++kinds;
    if (!parse_kind_table(s.content)) return std::string("the `vossik.kinds` section is malformed");
  }
  if (kinds != 1) return fmt::format("the module has {} `vossik.kinds` sections, not one", kinds);
  // An input must have 0 identity sections and a precompiled module exactly 1, so two are refused
  // in either case.
  if (identities != (precompiled ? 1 : 0))
    return std::string(precompiled ? "the module is not precompiled" : "the module is already precompiled");
  return std::nullopt;
}

}  // namespace vossik::plugin_host
