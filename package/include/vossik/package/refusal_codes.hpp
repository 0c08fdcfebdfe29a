// The refusal-code vocabulary: every reason a package, its signature or a
// plug-in worker can be refused for, in one fixed order. The first 21 are
// the store's, trust's and approval's own codes; the last 57 are the
// supervisor's reason codes (vossik/abi/reason_code.hpp) under their wire
// texts. Readers list a set of codes in this order, so the order never
// changes and a new code is only ever appended.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::package {

inline constexpr std::size_t REFUSAL_CODE_COUNT = 78;

// The names in vocabulary order.
const std::array<std::string_view, REFUSAL_CODE_COUNT>& refusal_code_vocabulary();

// The position of a name (exact text match); none for a name outside it.
std::optional<std::size_t> refusal_code_position(std::string_view name);

// A set of vocabulary codes, one bit per position (room for 128).
class RefusalCodeSet {
 public:
  static constexpr std::size_t CAPACITY = 128;

  // The members among `names`; names outside the vocabulary are dropped.
  static RefusalCodeSet of(const std::vector<std::string>& names);

  void set(std::size_t position, bool value = true) { bits_.set(position, value); }
  bool test(std::size_t position) const { return bits_.test(position); }
  // Adds a code by name; false (and no change) when it is no vocabulary code.
  bool insert(std::string_view name);
  bool contains(std::string_view name) const;
  bool empty() const { return bits_.none(); }
  std::size_t size() const { return bits_.count(); }
  // The members' names in vocabulary order.
  std::vector<std::string_view> names() const;

  friend bool operator==(const RefusalCodeSet&, const RefusalCodeSet&) = default;

 private:
  std::bitset<CAPACITY> bits_;
};

static_assert(REFUSAL_CODE_COUNT <= RefusalCodeSet::CAPACITY);

// Whether any of the names is a code of the vocabulary.
bool has_package_refusal(const std::vector<std::string>& names);

}  // namespace vossik::package
