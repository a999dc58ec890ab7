#pragma once
// A value or the reason there is none: how every library reports a failure across its public
// interface. Exceptions stay inside a library's own files.
//
//   Expected<Policy> load(...);           return policy;  /  return Error{"bad file"};
//   Expected<void> save(...);             return {};       /  return Error{"disk full"};
//
// [[nodiscard]] makes an ignored failure a compiler warning; reading the value of a failure (or
// the error of a success) is a programming error and asserts.
//
// Where a caller must tell failures apart, the interface names them in an enum class of its own
// and the error carries one of its members:
//
//   enum class ProcInfoError { kNoSuchProcess = 1, kAccessDenied };
//   return Error{"no process 42", ProcInfoError::kNoSuchProcess};
//   if (result.error_code() == ProcInfoError::kNoSuchProcess) ...

#include <cassert>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace oxlan::common {

// An enum class. A plain enum converts to int, and bare numbers are no error codes.
template <class T>
concept ScopedEnum = std::is_enum_v<T> && !std::is_convertible_v<T, int>;

// Which failure of which interface: a member of some enum class, or no code at all. It compares
// equal only to a member of the same enumeration with the same value, so a code of one interface
// never passes for another's that happens to share the number.
class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  template <ScopedEnum Enum>
  constexpr ErrorCode(Enum member)  // NOLINT: implicit on purpose
      : family_(&kFamily<Enum>), value_(static_cast<long long>(member)) {}

  // Whether there is a code at all.
  constexpr explicit operator bool() const { return family_ != nullptr; }
  // Whether the code is a member of `Enum`.
  template <class Enum>
  constexpr bool is() const {
    return family_ == &kFamily<Enum>;
  }
  // The member; only when is<Enum>().
  template <class Enum>
  constexpr Enum as() const {
    assert(is<Enum>());
    return static_cast<Enum>(value_);
  }
  // The member's number (0 without a code), for messages.
  constexpr long long value() const { return value_; }

  friend constexpr bool operator==(const ErrorCode&, const ErrorCode&) = default;

 private:
  // One object per enumeration; its address tells the enumerations apart.
  template <class Enum>
  static constexpr char kFamily = 0;

  const char* family_ = nullptr;
  long long value_ = 0;
};

// "no error code", or "error code N" with the member's number (test failure messages).
std::ostream& operator<<(std::ostream& out, const ErrorCode& code);

struct Error {
  std::string message;
  // What kind of failure, where a caller must tell them apart; none when there is only the
  // message.
  ErrorCode code = {};
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit on purpose
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  static Expected success(T value) { return Expected(std::move(value)); }
  static Expected failure(std::string message, ErrorCode code = {}) {
    return Expected(Error{std::move(message), code});
  }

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
  ErrorCode error_code() const {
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
  static Expected failure(std::string message, ErrorCode code = {}) {
    return Expected(Error{std::move(message), code});
  }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(!ok());
    return error_->message;
  }
  ErrorCode error_code() const {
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
