// Answers of a short read kept for the committed state of the index they
// were read on, one `SnapshotWatch` ticket shared by every pooled
// connection: agents asking for the outline of the same file or the symbol
// at the same line get the answer read once, instead of each reading and
// sorting the same rows while holding a connection. The first call on
// another state drops everything kept; past the row budget everything is
// dropped too, so a scan over many files keeps nothing for long.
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
    std::lock_guard lock(mu_);
    if (ticket_ != ticket || rows_ + rows > max_rows_) {
      answers_.clear();
      rows_ = 0;
      ticket_ = ticket;
    }
    if (rows > max_rows_) return shared;
    if (answers_.emplace(key, shared).second) rows_ += rows;
    return shared;
  }

 private:
  const std::size_t max_rows_;
  std::mutex mu_;
  std::optional<SnapshotTicket> ticket_;
  std::unordered_map<std::string, std::shared_ptr<const Value>> answers_;
  std::size_t rows_ = 0;
};

}  // namespace vossik::daemon
