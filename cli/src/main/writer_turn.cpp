// A direct run's turn to write the index: the writer lock before any work,
// the wait for a writer that ends, the refusal of one that does not.
#include <fmt/format.h>

#include <ostream>
#include <string>

#include "dispatch_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/db/writer_lock.hpp"

namespace vossik::cli {

namespace {

std::string writer_waiting_text(const indexer::db::WriterLock::Holder& holder, indexer::db::WriterRole own,
                                const std::filesystem::path& db, std::string_view then) {
  const std::string who = holder.role == own ? "another " + holder.text() : holder.text();
  return fmt::format("{} is writing {}; waiting for it to finish, then {}", who, db.string(), then);
}

Error writer_keeps_writing_refusal(const indexer::db::WriterLock::Holder& holder, const std::filesystem::path& db,
                                   std::string_view run_name) {
  return Error(fmt::format(
      "{} is writing {} and keeps it current for as long as it runs; stop it before running {}, or pass --db with "
      "a separate path",
      holder.text(), db.string(), run_name));
}

}  // namespace

Result<WriterTurn> take_writer_turn(const std::filesystem::path& root, const DbPath& db, indexer::db::WriterRole role,
                                    std::string_view run_name, std::string_view then, Streams io) {
  using indexer::db::WriterLock;
  WriterTurn turn;
  std::optional<Error> refused;
  bool said = false;
  auto locked = WriterLock::acquire(db.path, role, [&](const WriterLock::Holder& holder) {
    // A daemon that came up meanwhile waits for the holder too, and then
    // keeps the index current itself.
    if (db.is_default) {
      auto live = daemon::probe_live_daemon(root);
      if (!live.ok()) {
        refused = std::move(live).error();
        return WriterLock::WhileHeld::GiveUp;
      }
      if (*live) {
        turn.daemon = **live;
        return WriterLock::WhileHeld::GiveUp;
      }
    }
    if (holder.keeps_writing()) {
      refused = writer_keeps_writing_refusal(holder, db.path, run_name);
      return WriterLock::WhileHeld::GiveUp;
    }
    if (!said) {
      io.err << writer_waiting_text(holder, role, db.path, then) << "\n" << std::flush;
      said = true;
    }
    return WriterLock::WhileHeld::Wait;
  });
  if (!locked.ok()) return std::move(locked).error().context("opening database " + db.path.string());
  if (refused) return std::move(*refused);
  turn.lock = std::move(*locked);
  return turn;
}

}  // namespace vossik::cli
