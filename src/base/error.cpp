/*
 * Builds immutable nodes behind shared pointers, so that copies of an error keep its identity and
 * is() can compare pointers along the chain of causes.
 */
#include "base/error.h"

#include <system_error>

namespace varlo {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<Node>(
          Node{std::move(message), std::make_unique<Error>(std::move(cause))})) {}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sameAs(target)) return true;
  }
  return false;
}

// Only the first "%w" is replaced. Without one the text is the pattern alone, yet the cause is
// still attached and is() finds it.
Error wrap(std::string_view pattern, const Error& cause) {
  std::string text;
  auto pos = pattern.find("%w");
  if (pos == std::string_view::npos) {
    text.assign(pattern);
  } else {
    text.reserve(pattern.size() + cause.message().size());
    text.append(pattern.substr(0, pos));
    text.append(cause.message());
    text.append(pattern.substr(pos + 2));
  }
  return Error(std::move(text), cause);
}

Error errnoError(int err) {
  return Error(std::generic_category().message(err));
}

}  // namespace varlo
