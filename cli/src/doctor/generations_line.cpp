/*
 * Works out which step the plug-in generations are still owed and reports it as one doctor check,
 * carrying out a promotion or collection itself when no live daemon owns the project. The listing
 * and the next action are read through one connection, and a second, writable one is opened just
 * for a repair. Repairs are reached through an interface whose factory is a mutex-guarded global
 * that tests can replace. Messages that end in Ok read the listing again, so they show the state
 * after the repair.
 */
#include <mutex>

#include <fmt/format.h>

#include "doctor/doctor_internal.hpp"
#include "doctor/generations_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::cli::doctor {

namespace fs = std::filesystem;
namespace db = indexer::db;

namespace {

constexpr std::string_view kLabel = "plugin generations";

DoctorCheck line(CheckStatus status, std::string detail) { return DoctorCheck{kLabel, std::move(detail), status}; }

// The same recovery `vossik plugin retry` runs.
class IndexRepairs final : public GenerationRepairs {
 public:
  // The id is left unnamed because the generations code is handed only the connection. The id
  // shown to the user therefore comes from next_action, not from this result.
  db::IndexResult<std::optional<Promotion>> retry_promotion(db::Connection& conn, std::int64_t) override {
    // The qualified name is needed: a bare retry_promotion would find this member instead of the
    // generations function.
    auto switched = indexer::generations::retry_promotion(conn);
    if (!switched.ok()) return std::move(switched).error();
    // Three outcomes stay distinct for the caller: an error, an empty optional when nothing was
    // owed, and a filled one when the switch happened.
    if (!switched.value()) return std::optional<Promotion>{};
    const auto& outcome = *switched.value();
    return std::optional<Promotion>{Promotion{outcome.summary.superseded, outcome.refs_decided}};
  }
  db::IndexResult<std::optional<Collection>> retry_collection(db::Connection& conn, std::int64_t) override {
    auto collected = indexer::generations::retry_collection(conn);
    if (!collected.ok()) return std::move(collected).error();
    if (!collected.value()) return std::optional<Collection>{};
    const auto& c = *collected.value();
    // Braced initialisation rejects narrowing conversions, hence the explicit casts to the
    // unsigned fields.
    return std::optional<Collection>{Collection{static_cast<std::uint64_t>(c.contributions),
                                                static_cast<std::uint64_t>(c.symbols),
                                                static_cast<std::uint64_t>(c.refs),
                                                static_cast<std::uint64_t>(c.imports), c.batches}};
  }
};

// Guards g_repairs_factory both when it is replaced and when it is called.
std::mutex g_repairs_mu;
// An empty function means the production repairs, which is how passing null to the setter restores
// them.
std::function<std::unique_ptr<GenerationRepairs>()> g_repairs_factory;

// The factory runs while the mutex is held, so it must not call set_generation_repairs_for_tests
// itself; std::mutex is not recursive.
std::unique_ptr<GenerationRepairs> current_repairs() {
  std::lock_guard<std::mutex> lock(g_repairs_mu);
  return g_repairs_factory ? g_repairs_factory() : production_generation_repairs();
}

// Ownership needs a lockfile that loads, holds a registration and names a process still alive. A
// registration left behind by a dead daemon therefore does not block the repairs.
bool live_owner(const fs::path& root) {
  auto registration = daemon::load_lockfile(root);
  return registration.ok() && registration.value() && daemon::registration_pid_alive(*registration.value());
}

// The line's only writes, its two repairs, go through a connection of their
// own; everything else it reads through a read-only one.
template <class T, class Repair>
db::IndexResult<T> repaired(const fs::path& db_path, Repair&& repair) {
  auto writer = db::Connection::open(db_path, db::OpenMode::ReadWriteCreate);
  // A failed open comes back the same way as a failed repair, so the caller needs only one Warn
  // message for both.
  if (!writer.ok()) return std::move(writer).error();
  // The temporary repairs object lives until this full expression ends, so the reference stays
  // valid for the whole call. The writer is destroyed on return, before the caller reads the
  // listing again.
  return repair(*current_repairs(), writer.value());
}

// An Ok message finished with the listing as it is now.
DoctorCheck finished(db::Connection& conn, const std::string& message, const std::vector<GenerationRow>& before) {
  // If the second read fails, the earlier listing is shown and the status stays Ok, because the
  // message describes something that has already succeeded.
  auto after = indexer::generations::list_generations(conn);
  return line(CheckStatus::Ok, message + ". " + describe_generations(after.ok() ? after.value() : before));
}

}  // namespace

std::unique_ptr<GenerationRepairs> production_generation_repairs() { return std::make_unique<IndexRepairs>(); }

void set_generation_repairs_for_tests(std::function<std::unique_ptr<GenerationRepairs>()> factory) {
  std::lock_guard<std::mutex> lock(g_repairs_mu);
  g_repairs_factory = std::move(factory);
}

std::string describe_generations(const std::vector<GenerationRow>& rows) {
  if (rows.empty()) return "no generations";
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += "; ";
    out += fmt::format("generation {} {}", row.id, row.state);
    if (row.failure_reason) out += " (" + *row.failure_reason + ")";
  }
  return out;
}

bool has_active_generation(const std::vector<GenerationRow>& rows) {
  for (const auto& row : rows)
    if (row.state == "active") return true;
  return false;
}

// Each early return covers something that could not be read, so later steps can rely on the table,
// the listing and the next action. After that there are four endings: nothing owed, ready,
// deleting, or any other state.
DoctorCheck plugin_generations_line(const fs::path& root, const fs::path& db_path) {
  if (!path_exists(db_path)) return line(CheckStatus::Warn, "(no DB)");
  auto opened = open_index(db_path);
  if (!opened.ok()) return line(CheckStatus::Warn, "cannot open DB: " + opened.error().display());
  db::Connection& conn = opened.value();

  // Asked before listing, so an index without the table gets this explanation instead of a query
  // error.
  auto table = indexer::generations::has_generations_table(conn);
  if (!table.ok() || !table.value())
    return line(CheckStatus::Warn,
                "unavailable: this database predates generation activation (m0043); the next index pass creates the "
                "table");
  auto listed = indexer::generations::list_generations(conn);
  if (!listed.ok()) return line(CheckStatus::Warn, "cannot read plugin_generations: " + listed.error().display());
  // A reference into listed, which must stay in scope until the last use of rows below.
  const std::vector<GenerationRow>& rows = listed.value();
  const std::string listing = describe_generations(rows);

  // Tested once: a daemon that starts after this is not noticed.
  const bool owned = live_owner(root);

  auto next = indexer::generations::next_action(conn);
  if (!next.ok()) return line(CheckStatus::Warn, "cannot derive the next action: " + next.error().display());
  if (!next.value()) {
    auto contributions = indexer::generations::count_file_contributions(conn);
    // A failed count becomes 0, so the Fail below is raised only on rows that were really counted.
    const std::int64_t c = contributions.ok() ? contributions.value() : 0;
    // 120 contribution rows with no active generation give Fail; 0 rows with no active generation
    // give Ok, since there is nothing to hide from the queries.
    if (c > 0 && !has_active_generation(rows))
      return line(CheckStatus::Fail,
                  fmt::format("{} contribution row(s) and NO active generation: every tool-facing query joins "
                              "`state = 'active'`, so this index answers nothing. Re-index the project (`vossik "
                              "index`); the rows are still here and nothing needs deleting.",
                              c));
    // Owed resolve work is the resolver health line's: a stopped pass owes it
    // as much as a switch does.
    return finished(conn, "no pending activation", rows);
  }

  const std::int64_t id = next.value()->generation_id;
  using indexer::generations::GenerationState;
  // Ready and deleting can be finished from the database alone. The other states need files
  // extracted again, so they are only explained.
  switch (next.value()->state) {
    case GenerationState::Ready: {
      // With a live owner nothing is written here, and the line is still Ok because the daemon is
      // expected to do the work.
      if (owned)
        return finished(conn,
                        fmt::format("generation {} is ready and was never switched to; the running daemon owns this "
                                    "project and promotes it on its next pass \u2014 not repaired from the CLI",
                                    id),
                        rows);
      // The result type is spelled out because it appears only in the return type of repaired and
      // cannot be deduced. Capturing id by reference is fine, as the lambda runs before this
      // statement ends.
      auto promoted = repaired<std::optional<Promotion>>(
          db_path, [&](GenerationRepairs& repairs, db::Connection& writer) { return repairs.retry_promotion(writer, id); });
      if (!promoted.ok())
        return line(CheckStatus::Warn,
                    fmt::format("generation {} is ready and could not be promoted: {}. The active generation still "
                                "answers every query; no deletion is required.",
                                id, promoted.error().display()));
      // next_action and the retry look at the database at separate moments, so the work may be
      // done by the time the retry runs. That is not an error.
      if (!promoted.value())
        return finished(conn, fmt::format("generation {} is ready, but nothing was owed on retry", id), rows);
      const Promotion& p = *promoted.value();
      // A promotion that replaced no generation prints "none" in place of an id.
      return finished(conn,
                      fmt::format("generation {} was ready and never switched to; PROMOTED it (superseded generation "
                                  "{}, {} ref(s) resolved)",
                                  id, p.superseded ? std::to_string(*p.superseded) : std::string("none"),
                                  p.refs_resolved),
                      rows);
    }
    case GenerationState::Deleting: {
      if (owned)
        return finished(conn,
                        fmt::format("generation {} is awaiting collection; the running daemon owns this project and "
                                    "collects it \u2014 not repaired from the CLI",
                                    id),
                        rows);
      // Takes the same path as the promotion: an error gives Warn, an empty result means nothing
      // was owed, and a value gives the counts of what was removed.
      auto collected = repaired<std::optional<Collection>>(
          db_path, [&](GenerationRepairs& repairs, db::Connection& writer) { return repairs.retry_collection(writer, id); });
      if (!collected.ok())
        return line(CheckStatus::Warn,
                    fmt::format("generation {} is deleting and could not be collected: {}. Its rows are invisible to "
                                "every query in the meantime; no deletion is required.",
                                id, collected.error().display()));
      if (!collected.value())
        return finished(conn, fmt::format("generation {} is deleting, but nothing was owed on retry", id), rows);
      const Collection& c = *collected.value();
      return finished(conn,
                      fmt::format("generation {} was awaiting collection; CLEANED it ({} contribution(s), {} "
                                  "symbol(s), {} ref(s), {} import(s), {} batch(es))",
                                  id, c.contributions, c.symbols, c.refs, c.imports, c.batches),
                      rows);
    }
    // Both cases above return on every path, so only the other states reach the explanation below.
    default: break;
  }
  // Kept only if the id is missing from rows, which is possible because the listing and the next
  // action are separate reads.
  std::string state = "in flight";
  for (const auto& row : rows)
    if (row.id == id) {
      state = row.state;
      break;
    }
  // Nothing was written on this path, so the listing taken at the start is used without reading it
  // again.
  return line(CheckStatus::Warn,
              fmt::format("generation {} is `{}`: EXPLAINED, not repaired here \u2014 finishing it means re-extracting "
                          "under the activation that requested it, which needs the project's package set, and `doctor` "
                          "does not stage one. Run `vossik plugin retry`, which resumes it from durable state. Queries "
                          "answer from the active generation meanwhile; no deletion is required. {}",
                          id, state, listing));
}

}  // namespace vossik::cli::doctor
