// Failures below the HTTP layer are values, not exceptions: a Status says
// "ok" or carries a human-readable message; Result<T> carries a value or a
// Status. Both are cheap to copy when ok.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace brovik {

class Status {
 public:
  Status() = default;  // ok
  static Status ok() { return Status(); }
  // An error always has a message; an empty one becomes "error".
  static Status error(std::string message) {
    Status s;
    s.failed_ = true;
    s.message_ = message.empty() ? "error" : std::move(message);
    return s;
  }

  bool isOk() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Status error) : status_(std::move(error)) {        // NOLINT
    if (status_.isOk()) status_ = Status::error("missing value");
  }

  bool isOk() const { return value_.has_value(); }
  explicit operator bool() const { return isOk(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }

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
