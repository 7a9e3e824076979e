// Failures below the HTTP layer are values, not exceptions: a Status is
// success (the default, `return {};`) or a failure with a human-readable
// message; Result<T> carries a value or a failed Status. Both are
// [[nodiscard]], so a failure cannot be dropped by accident; a caller that
// means to ignore one says so with a (void) cast.
//
// There is one way to ask: isOk(). Neither type converts to bool, so a
// misread such as `if (s.ok())` or `if (s)` does not compile.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace brovik {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  // A failure always has a message; an empty one becomes "error".
  static Status error(std::string message) { return Status(Kind::error, std::move(message)); }
  // A failure meaning "the thing asked for does not exist" (a missing file),
  // one of the two cases callers branch on instead of reporting it.
  static Status notFound(std::string message) { return Status(Kind::notFound, std::move(message)); }
  // A failure meaning "what was given is not acceptable" (a malformed
  // document), as against one of the machine (a write that failed): the
  // other case callers branch on, to tell the sender which it was.
  static Status invalid(std::string message) { return Status(Kind::invalid, std::move(message)); }

  bool isOk() const { return kind_ == Kind::ok; }
  bool isNotFound() const { return kind_ == Kind::notFound; }
  bool isInvalid() const { return kind_ == Kind::invalid; }
  // "" for success.
  const std::string& message() const { return message_; }

 private:
  enum class Kind { ok, error, notFound, invalid };
  Status(Kind kind, std::string message)
      : kind_(kind), message_(message.empty() ? std::string("error") : std::move(message)) {}

  Kind kind_ = Kind::ok;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}           // NOLINT: implicit by design
  Result(Status failure) : status_(std::move(failure)) {  // NOLINT
    // A success without a value would be a Result that is neither.
    if (status_.isOk()) status_ = Status::error("missing value");
  }

  bool isOk() const { return value_.has_value(); }
  bool isNotFound() const { return status_.isNotFound(); }
  bool isInvalid() const { return status_.isInvalid(); }
  // Success when isOk().
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }

  // The value; only when isOk().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace brovik
