// Result<T>: the return value of every call that can fail.
//
// A failing call returns an Error whose text is the system's own wording
// ("state folder: No such file or directory", "bad_tag", "not base64url").
// No exception crosses a module or process boundary; callers pass errors on
// with KA_TRY. Success costs one std::variant; Result<void> holds only an
// optional error.
//
// Thread rules: plain values, no shared state.
#pragma once

#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kivo_assist {

struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

// fail("too_big") builds the error side of any Result.
inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(value) {}
  Result(T&& value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  // Builds the value in place from `args`.
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(v_); }
  Error take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }
  Error take_error() { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

// The system's own text for an errno value ("No such file or directory").
inline std::string system_text(int err) { return std::generic_category().message(err); }

// A failing system call as the system reports it: a label, a colon, a blank
// and the system's text ("log: No space left on device").
inline Error system_error(std::string_view label, int err) {
  std::string text(label);
  text.append(": ").append(system_text(err));
  return Error{std::move(text)};
}

}  // namespace kivo_assist

// KA_TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function. KA_TRY_ASSIGN(lhs, expr) also moves the value into lhs.
#define KA_CONCAT_INNER(a, b) a##b
#define KA_CONCAT(a, b) KA_CONCAT_INNER(a, b)
#define KA_TRY(expr)                                          \
  do {                                                        \
    auto&& ka_try_r_ = (expr);                                \
    if (!ka_try_r_.ok()) return ka_try_r_.take_error();       \
  } while (false)
#define KA_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return tmp.take_error();  \
  lhs = std::move(tmp).value()
#define KA_TRY_ASSIGN(lhs, expr) \
  KA_TRY_ASSIGN_IMPL(KA_CONCAT(ka_try_tmp_, __LINE__), lhs, expr)
