// What this process noted of its own last commits, as links from the state
// a commit made to the state before it. A state is the content revision's
// nonce within the index's incarnation: random and renewed by every commit,
// so a link names two states exactly, and a chain of links tells a reader
// that what it kept for an older state still holds for a newer one (with
// whatever each link carries to say what changed).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vossik::indexer::db {

template <typename Payload>
class CommitLinks {
 public:
  // Keeps the `most` newest links.
  explicit CommitLinks(std::size_t most) : most_(most) {}

  void note(const std::string& incarnation, const std::string& before_nonce, const std::string& after_nonce,
            Payload payload) {
    std::lock_guard lock(mu_);
    auto [at, fresh] = of_after_.insert_or_assign(keyed(incarnation, after_nonce),
                                                  Link{keyed(incarnation, before_nonce), std::move(payload)});
    if (fresh) order_.push_back(at->first);
    while (order_.size() > most_) {
      of_after_.erase(order_.front());
      order_.pop_front();
    }
  }

  // Walks the chain from `to_nonce` back to `from_nonce` (different nonces),
  // calling `step(payload)` for each link, newest first: true when the chain
  // reaches `from_nonce`, false when a link is missing or `step` says false.
  template <typename Step>
  bool walk(const std::string& incarnation, const std::string& from_nonce, const std::string& to_nonce,
            Step&& step) {
    const std::string from = keyed(incarnation, from_nonce);
    std::lock_guard lock(mu_);
    std::string at = keyed(incarnation, to_nonce);
    // Each link goes one commit back; the walk ends within the links kept.
    for (std::size_t steps = 0; steps <= order_.size(); ++steps) {
      auto it = of_after_.find(at);
      if (it == of_after_.end() || !step(it->second.payload)) return false;
      if (it->second.before == from) return true;
      at = it->second.before;
    }
    return false;
  }

 private:
  struct Link {
    std::string before;  // keyed
    Payload payload;
  };

  static std::string keyed(const std::string& incarnation, const std::string& nonce) {
    return incarnation + ":" + nonce;
  }

  const std::size_t most_;
  std::mutex mu_;
  std::unordered_map<std::string, Link> of_after_;  // keyed after-nonce -> its link
  std::deque<std::string> order_;                   // oldest first
};

}  // namespace vossik::indexer::db
