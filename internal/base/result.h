// The one result type of the program: a value or an Error.
//
// An Error's text is what the user sees, unchanged. An error made with Wrap
// keeps the error it wraps as its cause, so a caller can still ask whether a
// transport failure lies underneath ("API unreachable: ..." keeps the curl
// error it was made from).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova {

// Only the kinds that some caller or test branches on.
// Stopped: the user stopped the work; the text says so, and is no fault.
enum class ErrorKind { Plain, Transport, Timeout, NotFound, Stopped };

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Plain)
      : text_(std::move(text)), kind_(kind) {}

  // The text is prefix + cause's text, and the cause stays attached.
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain is of `kind`.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->Cause())
      if (e->kind_ == kind) return true;
    return false;
  }

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;  // shared, so an Error stays cheap to copy
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Plain) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kestrova
