// Queries on the parse result and the errors of record extraction.
#include "vossik/core/cmdline.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::cmdline {

// Holds what was parsed as one slot per argument id, plus at most one nested result for the chosen
// subcommand, so a full result is a chain from the program to its leaf. The parser fills slots
// through slot(), which creates a missing one and ignores the kind when the id exists, and links
// the levels with set_subcommand. The queries go through find() and treat an id without a slot as
// not given and without values.
Matches::Slot& Matches::slot(std::string_view id, ValueKind kind) {
  for (auto& s : slots_) {
    if (s.id == id) return s;
  }
  Slot s;
  s.id = std::string(id);
  s.kind = kind;
  slots_.push_back(std::move(s));
  return slots_.back();
}

const Matches::Slot* Matches::find(std::string_view id) const {
  for (const auto& s : slots_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

void Matches::set_subcommand(Matches m) {
  sub_.clear();
  sub_.push_back(std::move(m));
}

// A slot can hold a default value while this is still false, so it tells typed arguments from
// defaulted ones.
bool Matches::given(std::string_view id) const {
  const Slot* s = find(id);
  return s != nullptr && s->given;
}

bool Matches::flag(std::string_view id) const { return given(id); }

std::optional<std::string> Matches::value(std::string_view id) const {
  const Slot* s = find(id);
  if (s == nullptr || s->values.empty()) return std::nullopt;
  // For a list this is the last item; use values() to get them all.
  return s->values.back();
}

std::optional<std::uint64_t> Matches::u64(std::string_view id) const {
  auto v = value(id);
  if (!v) return std::nullopt;
  return platform::parse_u64_strict(*v);
}

std::vector<std::string> Matches::values(std::string_view id) const {
  const Slot* s = find(id);
  if (s == nullptr) return {};
  return s->values;
}

std::string_view Matches::subcommand_name() const {
  return sub_.empty() ? std::string_view() : std::string_view(sub_.front().name());
}

// Leaves out this level's own name, so calling it on the program's result gives a path that
// render_usage can resolve.
std::vector<std::string> Matches::subcommand_path() const {
  std::vector<std::string> out;
  for (const Matches* m = subcommand(); m != nullptr; m = m->subcommand()) out.push_back(m->name());
  return out;
}

// Returns this object itself when there is no subcommand; the reference points into the result and
// must not outlive it.
const Matches& Matches::leaf() const {
  const Matches* m = this;
  while (m->subcommand() != nullptr) m = m->subcommand();
  return *m;
}

namespace {
Error missing_required(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id));
}
}  // namespace

Result<std::string> Matches::required_value(std::string_view id) const {
  auto v = value(id);
  if (!v) return missing_required(id);
  return std::move(*v);
}

Result<std::uint64_t> Matches::required_u64(std::string_view id) const {
  auto v = u64(id);
  if (!v) return missing_required(id);
  return *v;
}

Result<const Matches*> Matches::required_subcommand() const {
  if (sub_.empty()) return Error("a subcommand is required but one was not provided");
  return &sub_.front();
}

Error Matches::unrecognized_subcommand(std::string_view name) {
  return Error("the subcommand '" + std::string(name) + "' wasn't recognized");
}

}  // namespace vossik::cmdline
