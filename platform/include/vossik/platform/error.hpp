// Errors as values: an `Error` carries a chain of messages, outermost first
// ("indexing failed" -> "opening index.db" -> "permission denied"), and a
// `Result<T>` holds either a value or an error. Nothing in the system throws
// across a component boundary; library exceptions are caught at the edge and
// turned into an `Error`.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vossik {

class Error {
 public:
  explicit Error(std::string message, int sys_errno = 0)
      : chain_{std::move(message)}, sys_errno_(sys_errno) {}

  // An error from the current `errno` (or the given one): "<what>: <strerror>"
  // keeps `what` as the outer message and the system's text as its cause.
  static Error from_errno(std::string what, int err);

  // Wraps this error in an outer context message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // The innermost message, the root cause.
  const std::string& root_cause() const { return chain_.back(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // errno of the underlying system failure, 0 when there was none.
  int sys_errno() const { return sys_errno_; }

  // "a: b: c" (the one-line form of an error report).
  std::string one_line() const;
  // "Error: a\n\nCaused by:\n    0: b\n    1: c\n" (the multi-line form);
  // a single cause is written without its number.
  std::string multi_line() const;

 private:
  std::vector<std::string> chain_;
  int sys_errno_ = 0;
};

// A value or an error of type `E`. `E` is `Error` or a component's own error
// type (an index-database error, a run error, a record reader's error); one
// derived from `Error` keeps the context chain and slides into any plain
// `Result<T>`, so `VOSSIK_TRY` hands it on to callers that speak `Error`.
template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, E>, "Result<E, E> is ambiguous");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // The error is taken by reference, not by value: moved once more through a
  // by-value parameter, a variant error (a git error) is reported by GCC 12's
  // Release build as read uninitialized on the alternatives it does not hold.
  Result(const E& error) : v_(std::in_place_index<1>, error) {}  // NOLINT
  Result(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, E> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds an outer context message to a failure; a success passes through.
  Result context(std::string outer) &&
    requires std::is_same_v<E, Error>
  {
    if (ok()) return std::move(*this);
    return std::get<1>(std::move(v_)).context(std::move(outer));
  }

  // The same outcome with the error as a plain `Error`.
  Result<T> to_result() &&
    requires std::is_base_of_v<Error, E>
  {
    if (ok()) return std::get<0>(std::move(v_));
    return Error(std::get<1>(std::move(v_)));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

  Result context(std::string outer) &&
    requires std::is_same_v<E, Error>
  {
    if (ok()) return std::move(*this);
    return std::move(*error_).context(std::move(outer));
  }

  Result<void> to_result() &&
    requires std::is_base_of_v<Error, E>
  {
    if (ok()) return {};
    return Error(std::move(*error_));
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace vossik

#define VOSSIK_CONCAT_INNER_(a, b) a##b
#define VOSSIK_CONCAT_(a, b) VOSSIK_CONCAT_INNER_(a, b)

// Returns the error of a failed `Result`/`Status` from the enclosing function.
#define VOSSIK_TRY(expr)                                   \
  do {                                                     \
    auto&& vossik_try_result_ = (expr);                    \
    if (!vossik_try_result_.ok())                          \
      return std::move(vossik_try_result_).error();        \
  } while (0)

// `VOSSIK_TRY_ASSIGN(auto x, f());` binds the value or returns the error.
#define VOSSIK_TRY_ASSIGN(lhs, expr) \
  VOSSIK_TRY_ASSIGN_IMPL_(VOSSIK_CONCAT_(vossik_try_, __LINE__), lhs, expr)
#define VOSSIK_TRY_ASSIGN_IMPL_(tmp, lhs, expr)   \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
