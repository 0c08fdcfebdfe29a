// Answers of a short read kept for the committed state of the index they
// were read on, one `SnapshotWatch` ticket shared by every pooled
// connection: agents asking for the outline of the same file or the symbol
// at the same line get the answer read once, instead of each reading and
// sorting the same rows while holding a connection. The first call on a
// later state drops everything kept (a call on an earlier one keeps
// nothing); past the row budget everything is dropped too, so a scan over
// many files keeps nothing for long.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "queries/snapshot/snapshot_watch_internal.hpp"

namespace vossik::daemon {

template <class Value>
class KeptAnswers {
 public:
  explicit KeptAnswers(std::size_t max_rows) : max_rows_(max_rows) {}

  std::shared_ptr<const Value> find(const std::optional<SnapshotTicket>& ticket, const std::string& key) {
    if (!ticket) return nullptr;
    std::lock_guard lock(mu_);
    if (ticket_ != ticket) return nullptr;
    auto it = answers_.find(key);
    return it == answers_.end() ? nullptr : it->second;
  }

  // Keeps `value` (of `rows` rows) when `ticket` names a state, and hands it
  // back shared either way.
  std::shared_ptr<const Value> keep(const std::optional<SnapshotTicket>& ticket, const std::string& key, Value value,
                                    std::size_t rows) {
    auto shared = std::make_shared<const Value>(std::move(value));
    if (!ticket) return shared;
    rows += 1;
    // What is dropped is freed once the lock is let go: 20,000 outline rows
    // freed under it held every call that looked for a kept answer (with
    // its pooled connection) after each commit of an agent's saves.
    Answers dropped;
    {
      std::lock_guard lock(mu_);
      if (ticket_ && *ticket_ != *ticket && earlier_state(*ticket, *ticket_)) return shared;
      if (ticket_ != ticket || rows_ + rows > max_rows_) {
        dropped.swap(answers_);
        rows_ = 0;
        ticket_ = ticket;
      }
      if (rows <= max_rows_ && answers_.emplace(key, shared).second) rows_ += rows;
    }
    return shared;
  }

 private:
  const std::size_t max_rows_;
  std::mutex mu_;
  std::optional<SnapshotTicket> ticket_;
  using Answers = std::unordered_map<std::string, std::shared_ptr<const Value>>;
  Answers answers_;
  std::size_t rows_ = 0;
};

}  // namespace vossik::daemon
