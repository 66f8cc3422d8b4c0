// Placeholder until the real Linux services land: no audio server, no
// window list.
#include "runtime/system.h"

namespace vesk::sys {
namespace {

class NoServices final : public Platform {
 public:
  int32_t processListSize(uint32_t* bytes) override {
    *bytes = 0;
    return kAudioHardwareNoError;
  }
  int32_t processList(uint32_t* bytes, AudioObjectId*) override {
    *bytes = 0;
    return kAudioHardwareNoError;
  }
  int32_t isRunningInput(AudioObjectId, uint32_t*) override { return kAudioHardwareBadObjectError; }
  int32_t processPid(AudioObjectId, int32_t*) override { return kAudioHardwareBadObjectError; }
  int32_t processBundleId(AudioObjectId, std::optional<std::string>*) override {
    return kAudioHardwareBadObjectError;
  }
  int32_t addListener(AudioObjectId, AudioProperty, const AudioListener&) override { return 0; }
  int32_t removeListener(AudioObjectId, AudioProperty, const AudioListener&) override { return 0; }
  std::optional<std::string> appName(int32_t) override { return std::nullopt; }
  std::optional<std::string> appBundleId(int32_t) override { return std::nullopt; }
  int procName(int32_t, char*, uint32_t) override { return 0; }
  WindowList copyWindowList() override { return {}; }
};

}  // namespace

std::unique_ptr<Platform> makePlatform(SerialQueue&) { return std::make_unique<NoServices>(); }

}  // namespace vesk::sys
