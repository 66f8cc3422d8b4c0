#include "macos/core_audio_status.h"

#include <utility>

namespace vesk::mac {
namespace {

const char* propertyName(AudioProperty property) {
  switch (property) {
    case AudioProperty::processObjectList:
      return "kAudioHardwarePropertyProcessObjectList";
    case AudioProperty::serviceRestarted:
      return "kAudioHardwarePropertyServiceRestarted";
    case AudioProperty::isRunningInput:
      return "kAudioProcessPropertyIsRunningInput";
  }
  return "";
}

// "OSStatus <decimal>" plus " ('abcd')" when all four bytes are printable.
std::string statusText(int32_t status) {
  std::string out = "OSStatus " + decimalStatus(status);
  const auto u = static_cast<uint32_t>(status);
  char code[4];
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>((u >> (24 - 8 * i)) & 0xFF);
    if (byte < 0x20 || byte > 0x7E) return out;
    code[i] = static_cast<char>(byte);
  }
  out += " ('";
  out.append(code, 4);
  out += "')";
  return out;
}

}  // namespace

std::string addListenerCall(AudioProperty property) {
  return std::string("AudioObjectAddPropertyListenerBlock(") + propertyName(property) + ")";
}

std::string removeListenerCall(AudioProperty property) {
  return std::string("AudioObjectRemovePropertyListenerBlock(") + propertyName(property) + ")";
}

Status osStatusFailure(std::string call, int32_t status) {
  return Status::failure(std::move(call), status, statusText(status));
}

std::string decimalStatus(int32_t status) { return std::to_string(status); }

Report osStatusReport(const Status& failure) {
  return reportOf(failure, decimalStatus(osStatusOf(failure)));
}

}  // namespace vesk::mac
