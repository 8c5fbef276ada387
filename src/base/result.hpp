#pragma once
// Value-or-error: every operation that can fail gives its value or one human-readable error
// text. Nothing crosses a module boundary as an exception.
//
// An error also carries a kind, for the code that decides on a failure (whether it was the
// user's stop, whether a retry may help); the text is only shown. A kind outlives wrapping:
// code that adds context to a text passes the kind on (fail(context + e.error(), e.error_kind())).

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pv {

enum class ErrorKind {
  Other,
  Stopped,      // the user's stop of the task ended it
  Cancelled,    // the program ended what it ran on (an MCP server stopped by a save or shutdown)
  Transport,    // the connection to the peer failed or broke off
  Timeout,      // the peer did not answer in time
  ServerReply,  // the peer answered with an error
  TooLarge,     // the peer refused the request as too large (a model: over its context window)
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  int http_status = 0;  // the status of a peer's error answer over HTTP; 0 when there was none
};

inline Error fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return Error{std::move(text), kind};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind error_kind() const { return std::get<1>(v_).kind; }
  int error_http_status() const { return std::get<1>(v_).http_status; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& other) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return e_->text; }
  ErrorKind error_kind() const { return e_->kind; }
  Error take_error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace pv
