// A MacSystem whose every answer is drawn from the fuzzer's bytes: any
// status, any size, any value, texts of any bytes, window lists of any
// shape. It keeps within what the real calls promise about memory (it
// writes no more than the buffer it is given) and nothing else.
//
// It records the calls made, and the last window list it handed out, so a
// target can replay the same bytes to a model and compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "macos/mac_system.h"
#include "platform/status.h"

namespace vesk::fuzz {

class FuzzMacSystem final : public mac::MacSystem {
 public:
  explicit FuzzMacSystem(FuzzInput& in) : in_(in) {}

  // "<call> <object>" per call, in order.
  std::vector<std::string> calls;
  mac::WindowList lastWindowList;

  int32_t status() {
    const uint8_t pick = in_.byte();
    if (pick < 150) return mac::kAudioHardwareNoError;
    if (pick < 185) return mac::kAudioHardwareBadObjectError;
    if (pick < 205) return mac::kAudioHardwareBadPropertySizeError;
    if (pick < 215) return mac::kAudioHardwareUnspecifiedError;
    if (pick < 225) return -50;
    return in_.i32();
  }

  // Mostly a whole number of ids, sometimes ragged or any size at all.
  uint32_t byteSize() {
    const uint8_t pick = in_.byte();
    if (pick < 200) return (pick % 24u) * 4u;
    if (pick < 240) return pick % 24u;
    return in_.u32();
  }

  std::optional<std::string> text() {
    const uint8_t pick = in_.byte();
    if (pick < 40) return std::nullopt;
    if (pick < 60) return std::string();
    return in_.text(48);
  }

  mac::WindowValue value() {
    mac::WindowValue v;
    const uint8_t kind = in_.byte() % 3;
    v.kind = kind == 0   ? mac::WindowValue::Kind::number
             : kind == 1 ? mac::WindowValue::Kind::dictionary
                         : mac::WindowValue::Kind::other;
    if (in_.flag()) {  // a consistent number
      v = in_.flag() ? mac::WindowValue::number(in_.i64()) : mac::WindowValue::real64(in_.real());
      if (kind != 0)
        v.kind = kind == 1 ? mac::WindowValue::Kind::dictionary : mac::WindowValue::Kind::other;
    } else {  // accessors that disagree
      v.int32 = in_.i32();
      v.int64 = in_.i64();
      v.real = in_.real();
    }
    if (in_.flag()) v.rect = mac::WindowValue::Size{in_.real(), in_.real()};
    return v;
  }

  std::optional<mac::WindowValue> entry() {
    if (in_.byte() < 48) return std::nullopt;
    return value();
  }

  bool hasProcessObjectList() override { return true; }
  Status notifyOnOwnThread() override { return Status(); }
  std::optional<int32_t> responsiblePid(int32_t) override { return std::nullopt; }

  Result<uint32_t> processListSize() override {
    calls.push_back("processListSize");
    const int32_t s = status();
    const uint32_t bytes = byteSize();
    return answer(mac::kProcessListSizeCall, s, bytes);
  }

  Result<uint32_t> processList(uint32_t bytes, mac::AudioObjectId* ids) override {
    calls.push_back("processList " + std::to_string(bytes));
    const int32_t s = status();
    const uint32_t room = bytes / sizeof(mac::AudioObjectId);
    const uint32_t n = std::min(room, in_.below(32));
    for (uint32_t i = 0; i < n; ++i) ids[i] = in_.flag() ? in_.byte() % 16u : in_.u32();
    const uint32_t written =
        in_.flag() ? n * static_cast<uint32_t>(sizeof(mac::AudioObjectId)) : byteSize();
    return answer(mac::kProcessListCall, s, written);
  }

  // Values are drawn on failure too, now and then, as a platform may write
  // them before it fails.
  Result<uint32_t> isRunningInput(mac::AudioObjectId object) override {
    calls.push_back("isRunningInput " + std::to_string(object));
    const int32_t s = status();
    uint32_t running = 0;
    if (s == mac::kAudioHardwareNoError || in_.flag())
      running = in_.flag() ? in_.byte() % 2u : in_.u32();
    return answer(mac::kIsRunningInputCall, s, running);
  }

  Result<int32_t> processPid(mac::AudioObjectId object) override {
    calls.push_back("processPid " + std::to_string(object));
    const int32_t s = status();
    int32_t pid = 0;
    if (s == mac::kAudioHardwareNoError || in_.flag())
      pid = in_.flag() ? in_.byte() % 8 - 1 : in_.i32();
    return answer(mac::kProcessPidCall, s, pid);
  }

  Result<std::optional<std::string>> processBundleId(mac::AudioObjectId object) override {
    calls.push_back("processBundleId " + std::to_string(object));
    const int32_t s = status();
    std::optional<std::string> bundleId;
    if (s == mac::kAudioHardwareNoError || in_.flag()) bundleId = text();
    return answer(mac::kProcessBundleIdCall, s, std::move(bundleId));
  }

  Status addListener(mac::AudioObjectId object, mac::AudioProperty property,
                     const mac::AudioListener&) override {
    calls.push_back("addListener " + std::to_string(object));
    return statusOf(mac::addListenerCall(property), status());
  }
  Status removeListener(mac::AudioObjectId object, mac::AudioProperty property,
                        const mac::AudioListener&) override {
    calls.push_back("removeListener " + std::to_string(object));
    return statusOf(mac::removeListenerCall(property), status());
  }

  std::optional<std::string> appName(int32_t pid) override {
    calls.push_back("appName " + std::to_string(pid));
    return text();
  }
  std::optional<std::string> appBundleId(int32_t pid) override {
    calls.push_back("appBundleId " + std::to_string(pid));
    return text();
  }

  int procName(int32_t pid, char* buffer, uint32_t size) override {
    calls.push_back("procName " + std::to_string(pid) + " " + std::to_string(size));
    const std::string bytes = in_.flag() ? in_.text(64) : std::string(64, 'n');
    std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), size));
    static constexpr int kResults[] = {0, 1, 33, -1};
    const uint8_t pick = in_.byte();
    return pick < 200 ? kResults[pick % 4] : in_.i32();
  }

  mac::WindowList copyWindowList() override {
    calls.push_back("copyWindowList");
    mac::WindowList list;
    if (in_.byte() >= 32) {
      list.items.emplace(in_.below(24));
      for (std::optional<mac::WindowDescription>& item : *list.items) {
        if (in_.byte() < 8) continue;  // not a dictionary with text keys
        item.emplace();
        item->ownerPid = entry();
        item->layer = entry();
        item->bounds = entry();
        item->alpha = entry();
      }
    }
    lastWindowList = list;
    return list;
  }

 private:
  // The failure of `call` with status `code`, or the good status for 0.
  static Status statusOf(std::string call, int32_t code) {
    if (code == mac::kAudioHardwareNoError) return Status();
    return mac::osStatusFailure(std::move(call), code);
  }
  template <class T>
  static Result<T> answer(const char* call, int32_t code, T value) {
    if (code != mac::kAudioHardwareNoError) return statusOf(call, code);
    return value;
  }

  FuzzInput& in_;
};

}  // namespace vesk::fuzz
