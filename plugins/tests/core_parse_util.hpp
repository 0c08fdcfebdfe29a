// Test helpers: parse a snippet and locate nodes with their ancestry.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/syntax_internal.hpp"

namespace vossik::plugins::testing {

class Parsed {
 public:
  Parsed(const TSLanguage* language, std::string source) : source_(std::move(source)) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, language);
    tree_ = ts_parser_parse_string(parser, nullptr, source_.data(), static_cast<uint32_t>(source_.size()));
    ts_parser_delete(parser);
  }
  ~Parsed() { ts_tree_delete(tree_); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  const TSTree* tree() const { return tree_; }
  TSNode root() const { return ts_tree_root_node(tree_); }
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  TSTree* tree_ = nullptr;
};

// The chain of paths from the root to one node. `with_siblings` decides
// whether each path carries its parent's child list (as walkers give it) or
// only its parent (helpers then collect the siblings themselves).
class PathTo {
 public:
  PathTo(TSNode root, const std::vector<TSNode>& chain_from_root, bool with_siblings) {
    paths_.push_back(std::make_unique<NodePath>(root));
    for (std::size_t i = 1; i < chain_from_root.size(); ++i) {
      const NodePath* parent = paths_.back().get();
      auto path = std::make_unique<NodePath>(chain_from_root[i], parent);
      if (with_siblings) {
        kids_.push_back(std::make_unique<std::vector<TSNode>>(node_children(parent->node)));
        const auto& kids = *kids_.back();
        for (uint32_t k = 0; k < kids.size(); ++k) {
          if (ts_node_eq(kids[k], chain_from_root[i])) {
            path->siblings = kids.data();
            path->sibling_count = static_cast<uint32_t>(kids.size());
            path->index = k;
          }
        }
      }
      paths_.push_back(std::move(path));
    }
  }
  const NodePath& leaf() const { return *paths_.back(); }

 private:
  std::vector<std::unique_ptr<NodePath>> paths_;
  std::vector<std::unique_ptr<std::vector<TSNode>>> kids_;
};

namespace detail {
inline bool find_nth(TSNode node, std::string_view kind, int& n, std::vector<TSNode>& chain) {
  chain.push_back(node);
  if (node_kind(node) == kind && n-- == 0) return true;
  for (TSNode c : node_children(node)) {
    if (find_nth(c, kind, n, chain)) return true;
  }
  chain.pop_back();
  return false;
}
}  // namespace detail

// Root-to-node chain of the n-th node (pre-order) of that kind; empty when
// there is none.
inline std::vector<TSNode> chain_to(TSNode root, std::string_view kind, int n = 0) {
  std::vector<TSNode> chain;
  if (!detail::find_nth(root, kind, n, chain)) chain.clear();
  return chain;
}

// The n-th node of that kind (null node when missing).
inline TSNode find(TSNode root, std::string_view kind, int n = 0) {
  auto chain = chain_to(root, kind, n);
  return chain.empty() ? TSNode{} : chain.back();
}

inline std::string text(TSNode node, std::string_view source) {
  return std::string(node_text(node, source).value_or("<invalid>"));
}

// S-expression of a tree, for failure messages.
inline std::string sexp(TSNode node) {
  char* s = ts_node_string(node);
  std::string out(s);
  free(s);
  return out;
}

}  // namespace vossik::plugins::testing
