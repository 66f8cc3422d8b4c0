#include "windows/win_system.h"

namespace vesk::windows {

Status hresultFailure(std::string call, uint32_t hr) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string message = "HRESULT 0x";
  for (int shift = 28; shift >= 0; shift -= 4) message.push_back(kHex[(hr >> shift) & 0xF]);
  return Status::failure(std::move(call), hr, std::move(message));
}

}  // namespace vesk::windows
