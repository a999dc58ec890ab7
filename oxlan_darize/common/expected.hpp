#pragma once
// A value or the reason there is none: how every library reports a failure across its public
// interface. Exceptions stay inside a library's own files.
//
//   Expected<Policy> load(...);           return policy;  /  return Error{"bad file"};
//   Expected<void> save(...);             return {};       /  return Error{"disk full"};
//
// [[nodiscard]] makes an ignored failure a compiler warning; reading the value of a failure (or
// the error of a success) is a programming error and asserts.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace oxlan::common {

struct Error {
  std::string message;
  // What kind of failure, where a caller must tell them apart (the interface that returns it
  // says what the numbers mean); 0 when there is only the message.
  int code = 0;
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit on purpose
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  static Expected success(T value) { return Expected(std::move(value)); }
  static Expected failure(std::string message, int code = 0) { return Expected(Error{std::move(message), code}); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return checked_value(); }
  T& value() & { return checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  const T& operator*() const& { return checked_value(); }
  T& operator*() & { return checked_value(); }
  T&& operator*() && { return std::move(checked_value()); }
  const T* operator->() const { return &checked_value(); }
  T* operator->() { return &checked_value(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Only when !ok().
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }
  int error_code() const {
    assert(!ok());
    return std::get<1>(state_).code;
  }
  // The failure carried over into an Expected of another type.
  Error take_error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  T& checked_value() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& checked_value() const {
    assert(ok());
    return std::get<0>(state_);
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  static Expected success() { return {}; }
  static Expected failure(std::string message, int code = 0) { return Expected(Error{std::move(message), code}); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(!ok());
    return error_->message;
  }
  int error_code() const {
    assert(!ok());
    return error_->code;
  }
  Error take_error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace oxlan::common
