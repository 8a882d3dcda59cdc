#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace halvane {

// An error value: the text the user sees, the operating system's code where one caused
// it, and the error it wraps. Wrapping keeps the cause, so a caller can still ask
// whether "a file does not exist" or "the run was cancelled" anywhere down the chain.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // "prefix%w": the text is prefix followed by the cause's text; the cause is kept.
  static Error wrap(std::string prefix, Error cause) {
    Error e(std::move(prefix) + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // "what: <system text>", carrying errno for later tests.
  static Error system(const std::string& what, int errnum);

  const std::string& message() const noexcept { return message_; }
  std::error_code code() const noexcept { return code_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // True when this error or any error it wraps carries the given condition.
  bool is(std::errc condition) const noexcept;
  bool isNotFound() const noexcept { return is(std::errc::no_such_file_or_directory); }
  bool isCancelled() const noexcept { return is(std::errc::operation_canceled); }
  bool isTimeout() const noexcept { return is(std::errc::timed_out); }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// The error of a run whose context has ended.
Error cancelledError();
// A limit in time ran out; isTimeout() holds for it and for every error that wraps it.
Error timeoutError(std::string text);

// The outcome of an operation that yields a T or fails with an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}

  bool ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

using Status = Result<void>;

}  // namespace halvane
