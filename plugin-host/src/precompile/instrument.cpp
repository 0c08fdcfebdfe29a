/*
 * Adds fuel metering and a memory-grow guard to a module's IR in place. Two globals are appended
 * first so that the code inserted into the bodies can name them; each defined function is then
 * rewritten and charged, and the guard function and the two exports come last. Everything new goes
 * to the end of its index space, so the indices already used by the guest's code stay valid. The
 * caller gets the two global indices back.
 */
#include <memory>

#include "guest_contract_internal.hpp"

namespace vossik::plugin_host {
namespace {

using wabt::Const;
using wabt::ExprList;
using wabt::ExprType;
using wabt::Index;
using wabt::Location;
using wabt::Opcode;
using wabt::Type;
using wabt::Var;

Var index_var(Index i) { return Var(i, Location()); }

// Instructions of a body up to its nested loops, which charge for
// themselves; a branch can leave early, so this is the most one pass runs.
std::uint64_t straight_line_cost(const ExprList& exprs) {
  std::uint64_t n = 0;
  for (const wabt::Expr& e : exprs) {
    ++n;
    if (const auto* block = wabt::dyn_cast<wabt::BlockExpr>(&e)) {
      n += straight_line_cost(block->block.exprs);
    } else if (const auto* branch = wabt::dyn_cast<wabt::IfExpr>(&e)) {
      // Both arms count although one runs: with 2 instructions in one arm and 3 in the other, the
      // `if` costs 1 + 2 + 3 = 6. A loop adds just 1 here, for the instruction itself.
      n += straight_line_cost(branch->true_.exprs) + straight_line_cost(branch->false_);
    }
  }
  return n;
}

// fuel -= cost; if (fuel < 0) unreachable
void prepend_charge(ExprList& exprs, std::uint64_t cost, Index fuel) {
  ExprList charge;
  charge.push_back(std::make_unique<wabt::GlobalGetExpr>(index_var(fuel)));
  charge.push_back(std::make_unique<wabt::ConstExpr>(Const::I64(cost)));
  charge.push_back(std::make_unique<wabt::BinaryExpr>(Opcode::I64Sub));
  // The new value is stored before it is tested, so a guest stopped here leaves the counter
  // negative.
  charge.push_back(std::make_unique<wabt::GlobalSetExpr>(index_var(fuel)));
  charge.push_back(std::make_unique<wabt::GlobalGetExpr>(index_var(fuel)));
  charge.push_back(std::make_unique<wabt::ConstExpr>(Const::I64(0)));
  // The comparison has to be signed: an unsigned value is never below zero.
  charge.push_back(std::make_unique<wabt::CompareExpr>(Opcode::I64LtS));
  auto trap = std::make_unique<wabt::IfExpr>();
  trap->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  charge.push_back(std::move(trap));
  exprs.splice(exprs.begin(), charge);
}

void rewrite(ExprList& exprs, Index fuel, Index guard) {
  for (auto it = exprs.begin(); it != exprs.end(); ++it) {
    wabt::Expr& e = *it;
    switch (e.type()) {
      case ExprType::MemoryGrow:
        // This destroys the node `e` refers to, so `e` must not be used afterwards. The call goes
        // in at the same place and `it` ends on it, so the loop's increment moves on to the
        // instruction that followed the grow. The call has the same i32 to i32 stack effect.
        it = exprs.erase(it);
        it = exprs.insert(it, std::make_unique<wabt::CallExpr>(index_var(guard)));
        break;
      case ExprType::Block:
        rewrite(wabt::cast<wabt::BlockExpr>(&e)->block.exprs, fuel, guard);
        break;
      case ExprType::If: {
        auto* branch = wabt::cast<wabt::IfExpr>(&e);
        rewrite(branch->true_.exprs, fuel, guard);
        rewrite(branch->false_, fuel, guard);
        break;
      }
      case ExprType::Loop: {
        ExprList& body = wabt::cast<wabt::LoopExpr>(&e)->block.exprs;
        rewrite(body, fuel, guard);
        // The charge goes in after the body has been walked and measured, so its own instructions
        // are not billed. At the head of the loop it runs again on every branch back. A body of 4
        // plain instructions costs 5 per pass.
        prepend_charge(body, straight_line_cost(body) + 1, fuel);
        break;
      }
      default:
        break;
    }
  }
}

Index add_global(wabt::Module& module, Type type, Const init) {
  // The size before the append is the index the new global will get.
  const Index index = static_cast<Index>(module.globals.size());
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = type;
  field->global.mutable_ = true;
  field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(init));
  module.AppendField(std::move(field));
  return index;
}

Index type_index(wabt::Module& module, const wabt::FuncSignature& sig) {
  // An equal signature already in the type table is reused; otherwise one is appended.
  Index found = module.GetFuncTypeIndex(sig);
  if (found != wabt::kInvalidIndex) return found;
  const Index index = static_cast<Index>(module.types.size());
  auto type = std::make_unique<wabt::FuncType>();
  type->sig = sig;
  auto field = std::make_unique<wabt::TypeModuleField>();
  field->type = std::move(type);
  module.AppendField(std::move(field));
  return index;
}

// (func (param $pages i32) (result i32) (local $old i32)
//   local.get $pages  memory.grow  local.tee $old
//   i32.const -1  i32.eq  if  i32.const 1  global.set $denied  end
//   local.get $old)
void add_grow_guard(wabt::Module& module, Index denied) {
  wabt::FuncSignature sig;
  sig.param_types = {Type::I32};
  sig.result_types = {Type::I32};
  auto field = std::make_unique<wabt::FuncModuleField>();
  wabt::Func& f = field->func;
  f.decl.has_func_type = true;
  f.decl.type_var = index_var(type_index(module, sig));
  f.decl.sig = sig;
  // Local 0 is the page count parameter, so this declared local has index 1.
  f.local_types.Set({Type::I32});
  f.exprs.push_back(std::make_unique<wabt::LocalGetExpr>(index_var(0)));
  f.exprs.push_back(std::make_unique<wabt::MemoryGrowExpr>(index_var(0)));
  f.exprs.push_back(std::make_unique<wabt::LocalTeeExpr>(index_var(1)));
  // A refused `memory.grow` returns -1, which has these bits as an i32.
  f.exprs.push_back(std::make_unique<wabt::ConstExpr>(Const::I32(0xffffffffu)));
  f.exprs.push_back(std::make_unique<wabt::CompareExpr>(Opcode::I32Eq));
  auto mark = std::make_unique<wabt::IfExpr>();
  mark->true_.exprs.push_back(std::make_unique<wabt::ConstExpr>(Const::I32(1)));
  // Nothing in the inserted code sets the flag back, so it stays 1 even if a later, smaller grow
  // succeeds.
  mark->true_.exprs.push_back(std::make_unique<wabt::GlobalSetExpr>(index_var(denied)));
  f.exprs.push_back(std::move(mark));
  f.exprs.push_back(std::make_unique<wabt::LocalGetExpr>(index_var(1)));
  module.AppendField(std::move(field));
}

void add_export(wabt::Module& module, std::string_view name, Index global) {
  auto field = std::make_unique<wabt::ExportModuleField>();
  field->export_.name = std::string(name);
  field->export_.kind = wabt::ExternalKind::Global;
  field->export_.var = index_var(global);
  module.AppendField(std::move(field));
}

}  // namespace

Instrumentation instrument_module(wabt::Module& module) {
  Instrumentation out;
  // The counter starts at 0 and each charge is at least 1, so guest functions trap at entry until
  // the exported global is given fuel.
  out.fuel_global = add_global(module, Type::I64, Const::I64(0));
  out.grow_denied_global = add_global(module, Type::I32, Const::I32(0));
  // The guard does not exist yet; this is the index it will get, provided no other function is
  // appended before it. With 1 import and 4 defined functions it is 5.
  const Index guard = static_cast<Index>(module.funcs.size());
  for (Index i = module.num_func_imports; i < module.funcs.size(); ++i) {
    wabt::Func& f = *module.funcs[i];
    rewrite(f.exprs, out.fuel_global, guard);
    prepend_charge(f.exprs, straight_line_cost(f.exprs) + 1, out.fuel_global);
  }
  // Appended after the loop, so the guard's own `memory.grow` is not turned into a call to itself.
  add_grow_guard(module, out.grow_denied_global);
  add_export(module, EXPORT_FUEL, out.fuel_global);
  add_export(module, EXPORT_GROW_DENIED, out.grow_denied_global);
  return out;
}

}  // namespace vossik::plugin_host
