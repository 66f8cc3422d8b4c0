// One shape for a failed system call, in every platform layer: which call
// failed, the system's own code for it, and a message. Each platform turns
// its codes (OSStatus, HRESULT, errno, a server's error) into a Status at
// the edge where it calls the system; the detector's Report is made from
// one in one place (reportOf).
//
// Status is a value: copy freely. Result<T> is a T or the Status of why
// there is none. Neither throws; reading the value of a failed Result, or
// the failure of a good one, is a programming error (asserted in debug
// builds).
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/sources.h"

namespace vesk {

class Status {
 public:
  // The good status.
  Status() = default;

  // A failure of `call` with the system's `code` (0 when the system gave
  // none) and a message that says what it means, or empty to say only the
  // call and the code.
  static Status failure(std::string call, int64_t code, std::string message = {});

  // A failure that no single call explains (a display that is not named,
  // a server that stopped answering), known by its message alone: no call,
  // code 0, and the message is the whole text.
  static Status because(std::string message);

  bool ok() const { return !failed_; }
  const std::string& call() const { return call_; }
  int64_t code() const { return code_; }
  const std::string& message() const { return message_; }

  // "<call> failed: <message>", or "<call> failed: code <code>" when there
  // is no message, or the message alone when there is no call; empty when
  // ok().
  std::string text() const;

  bool operator==(const Status&) const = default;

 private:
  bool failed_ = false;
  std::string call_;
  int64_t code_ = 0;
  std::string message_;
};

// The error line a failure becomes: `errorCode` (an "E_..." code or none)
// and the status's text.
Report reportOf(const Status& status, std::optional<std::string> errorCode = std::nullopt);

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status failure) : state_(std::move(failure)) {  // NOLINT
    assert(!std::get<Status>(state_).ok());
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The failure; the good Status when ok().
  Status status() const { return ok() ? Status() : std::get<Status>(state_); }

 private:
  std::variant<T, Status> state_;
};

}  // namespace vesk
