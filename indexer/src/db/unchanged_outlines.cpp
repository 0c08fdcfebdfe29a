#include "vossik/indexer/db/unchanged_outlines.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace vossik::indexer::db {

namespace {

// A few resolve passes follow each batch; the links of the last thousand
// commits are far more than a kept answer ever needs to bridge.
constexpr std::size_t kMaxLinks = 1024;

struct Links {
  std::mutex mu;
  // After-nonce (with its incarnation) to before-nonce, and the order they
  // came in, to drop the oldest.
  std::unordered_map<std::string, std::string> before_of;
  std::deque<std::string> order;
};

Links& links() {
  static Links* kept = new Links();  // outlives every thread that notes or asks
  return *kept;
}

std::string keyed(const std::string& incarnation, const std::string& nonce) { return incarnation + ":" + nonce; }

}  // namespace

void note_outline_kept(const std::string& incarnation, const std::string& before_nonce,
                       const std::string& after_nonce) {
  Links& l = links();
  std::lock_guard lock(l.mu);
  auto [at, fresh] = l.before_of.insert_or_assign(keyed(incarnation, after_nonce), keyed(incarnation, before_nonce));
  if (fresh) l.order.push_back(at->first);
  while (l.order.size() > kMaxLinks) {
    l.before_of.erase(l.order.front());
    l.order.pop_front();
  }
}

bool outline_kept_between(const std::string& incarnation, const std::string& from_nonce,
                          const std::string& to_nonce) {
  if (from_nonce == to_nonce) return true;
  const std::string from = keyed(incarnation, from_nonce);
  Links& l = links();
  std::lock_guard lock(l.mu);
  std::string at = keyed(incarnation, to_nonce);
  // Each link goes one commit back; the walk ends within the links kept.
  for (std::size_t steps = 0; steps <= l.order.size(); ++steps) {
    auto it = l.before_of.find(at);
    if (it == l.before_of.end()) return false;
    if (it->second == from) return true;
    at = it->second;
  }
  return false;
}

}  // namespace vossik::indexer::db
