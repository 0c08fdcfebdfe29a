#include "vossik/indexer/db/unchanged_outlines.hpp"

#include "db/commit_links_internal.hpp"

namespace vossik::indexer::db {

namespace {

struct Kept {};

// A few resolve passes follow each batch; the links of the last thousand
// commits are far more than a kept answer ever needs to bridge.
CommitLinks<Kept>& links() {
  static auto* kept = new CommitLinks<Kept>(1024);  // outlives every thread that notes or asks
  return *kept;
}

}  // namespace

void note_outline_kept(const std::string& incarnation, const std::string& before_nonce,
                       const std::string& after_nonce) {
  links().note(incarnation, before_nonce, after_nonce, Kept{});
}

bool outline_kept_between(const std::string& incarnation, const std::string& from_nonce,
                          const std::string& to_nonce) {
  return from_nonce == to_nonce || links().walk(incarnation, from_nonce, to_nonce, [](const Kept&) { return true; });
}

}  // namespace vossik::indexer::db
