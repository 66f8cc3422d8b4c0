#include "platform/status.h"

namespace vesk {

Status Status::failure(std::string call, int64_t code, std::string message) {
  Status status;
  status.failed_ = true;
  status.call_ = std::move(call);
  status.code_ = code;
  status.message_ = std::move(message);
  return status;
}

Status Status::because(std::string message) { return failure({}, 0, std::move(message)); }

std::string Status::text() const {
  if (ok()) return {};
  if (call_.empty()) return message_;
  if (message_.empty()) return call_ + " failed: code " + std::to_string(code_);
  return call_ + " failed: " + message_;
}

Report reportOf(const Status& status, std::optional<std::string> errorCode) {
  return Report{std::move(errorCode), status.text()};
}

}  // namespace vesk
