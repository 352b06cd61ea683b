// Errors are values: a text plus an optional cause. Wrapping keeps the cause
// reachable, and sentinel errors are recognised by identity anywhere in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varlo {

// [[nodiscard]]: an error made and dropped is a mistake the compiler reports.
class [[nodiscard]] Error {
 public:
  // A new error, distinct from every other one (a sentinel when kept in a constant).
  explicit Error(std::string message);

  // An error whose text is `message` and whose cause is `cause`.
  Error(std::string message, Error cause);

  // The whole text, causes included when they were wrapped with "%w".
  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when `target` is this error or one of its causes (identity, not text).
  bool is(const Error& target) const;

  // Identity: copies of one error are the same error.
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::unique_ptr<Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

inline bool isError(const Error& err, const Error& target) {
  return err.is(target);
}

// The outcome of an operation: a value (nothing for Result<void>) or an Error. It is
// std::expected under a name of its own, so that it can be [[nodiscard]]: a dropped
// outcome does not compile in this project (-Werror=unused-result). A caller that
// really has nothing to do with a failure says so with `(void)` and a comment.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& r) : Base(r) {}
  Result(Base&& r) : Base(std::move(r)) {}
};

// The failing side of a Result: `return fail("texte");` or `return fail(err);`.
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// A formatted error: errorf("port invalide : {}", p).
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` the way "%w" does: `pattern` holds "%w" once, which is replaced by
// the cause's text; the cause stays reachable through `is`.
//   wrap("téléchargement : %w", err)
Error wrap(std::string_view pattern, const Error& cause);

// Same, with other values formatted first: wrapf(err, "lecture de {} : %w", path).
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// An error whose text comes from the operating system's errno value.
Error errnoError(int err);

}  // namespace varlo

template <>
struct fmt::formatter<varlo::Error> : fmt::formatter<std::string_view> {
  auto format(const varlo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
