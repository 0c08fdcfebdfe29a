// Log lines collected as plain text for a test to read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/platform/log.hpp"

namespace vossik::testing {

// The text of the lines a subscriber made by `subscriber()` wrote.
class CapturedLog {
 public:
  std::string text() const { return out_->contents(); }
  // How often `needle` stands in the text, not overlapping.
  std::size_t count(std::string_view needle) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) ++n;
    return n;
  }
  void clear() { out_->clear(); }

 protected:
  // A subscriber at `filter` writing its lines here, text layout.
  std::shared_ptr<log::Subscriber> subscriber(std::string_view filter) const {
    auto sub = std::make_shared<log::Subscriber>(log::LogFilter::parse(filter));
    sub->add_output(log::Layout::Text, false, out_);
    return sub;
  }

 private:
  std::shared_ptr<log::StringWriter> out_ = std::make_shared<log::StringWriter>();
};

// The calling thread's log lines at `filter` while the object lives.
class LogCapture : public CapturedLog {
 public:
  explicit LogCapture(std::string_view filter = "debug") : sub_(subscriber(filter)) { scope_.emplace(sub_); }

 private:
  std::shared_ptr<log::Subscriber> sub_;
  std::optional<log::ScopedSubscriber> scope_;
};

}  // namespace vossik::testing
