// The macOS system services under the macOS sources (core_audio_source.h,
// window_list_source.h): Core Audio's process objects and listeners, the
// running-application registry, the process name service and the on-screen
// window list, in their own vocabulary. The macOS build implements it with Core Audio,
// AppKit, libproc and Core Graphics; tests and fuzzers with scripted fakes.
//
// Each source calls it one call at a time (on the worker that bounds its
// calls); the two sources may call at once while one of them is stuck in a
// call, so state an implementation keeps must belong to one source's calls
// (the listeners are the microphone source's alone). Listeners are called on
// the detector's queue. A failed Core Audio call is a Status naming the
// call with its property (core_audio_status.h) and its OSStatus as the code
// (osStatusFailure). Texts may be any bytes: the probes decode them (invalid
// UTF-8 becomes U+FFFD) before they reach a record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macos/core_audio_records.h"
#include "macos/core_audio_status.h"
#include "platform/status.h"

namespace vesk::mac {

// A change listener. Removal matches the very listener that was added
// (pointer identity), as Core Audio matches the registered block.
using AudioListener = std::shared_ptr<const std::function<void()>>;

// One value of a window description, as the platform typed it. For a
// number, the three accessors' results (NSNumber intValue, integerValue,
// doubleValue); for a dictionary, the size of the rectangle it describes, if
// it describes one (CGRectGetWidth/Height: never negative).
struct WindowValue {
  enum class Kind { number, dictionary, other };
  Kind kind = Kind::other;
  int32_t int32 = 0;
  int64_t int64 = 0;
  double real = 0;
  struct Size {
    double width = 0;
    double height = 0;
  };
  std::optional<Size> rect;

  static WindowValue number(int64_t v) {
    WindowValue w;
    w.kind = Kind::number;
    w.int32 = static_cast<int32_t>(v);
    w.int64 = v;
    w.real = static_cast<double>(v);
    return w;
  }
  static WindowValue real64(double v);
  static WindowValue bounds(double width, double height) {
    WindowValue w;
    w.kind = Kind::dictionary;
    w.rect = Size{width, height};
    return w;
  }
  static WindowValue dictionaryWithoutRect() {
    WindowValue w;
    w.kind = Kind::dictionary;
    return w;
  }
  static WindowValue otherValue() { return WindowValue{}; }
};

// The four entries of one window's description that the probe reads
// (kCGWindowOwnerPID, kCGWindowLayer, kCGWindowBounds, kCGWindowAlpha);
// absent when the description has no such key.
struct WindowDescription {
  std::optional<WindowValue> ownerPid;
  std::optional<WindowValue> layer;
  std::optional<WindowValue> bounds;
  std::optional<WindowValue> alpha;
};

// The platform's window list. `items` is absent when there is none (or it is
// not an array); otherwise one element per listed item, itself absent when
// that item is not a dictionary with text keys.
struct WindowList {
  std::optional<std::vector<std::optional<WindowDescription>>> items;
};

class MacSystem {
 public:
  virtual ~MacSystem() = default;

  // Whether the system has the process-object list at all: macOS 14.2 or
  // later (checked first, so nothing newer is asked of an older system) and
  // the system object has the property.
  virtual bool hasProcessObjectList() = 0;

  // Core Audio delivers its notifications on the run loop that
  // kAudioHardwarePropertyRunLoop names, the main thread's by default, and
  // the main thread sits in dispatch_main() without turning one: this sets it
  // to none, so that Core Audio uses a thread of its own. Called once, before
  // the first listener is added.
  virtual Status notifyOnOwnThread() = 0;

  // Process objects. processListSize: the byte size of the system object's
  // process-object list. processList: reads up to `bytes` bytes of ids into
  // `ids` and gives the byte size the system reports back.
  virtual Result<uint32_t> processListSize() = 0;
  virtual Result<uint32_t> processList(uint32_t bytes, AudioObjectId* ids) = 0;
  virtual Result<uint32_t> isRunningInput(AudioObjectId object) = 0;
  virtual Result<int32_t> processPid(AudioObjectId object) = 0;
  // Success with no value is a null string reference.
  virtual Result<std::optional<std::string>> processBundleId(AudioObjectId object) = 0;

  // Listeners, called on the detector's queue for as long as they stay added,
  // never on the thread that adds or removes them.
  // When the audio service restarts, the serviceRestarted listeners are
  // called and every other listener is lost: it must be added again.
  virtual Status addListener(AudioObjectId object, AudioProperty property,
                             const AudioListener& listener) = 0;
  virtual Status removeListener(AudioObjectId object, AudioProperty property,
                                const AudioListener& listener) = 0;

  // The running application with this pid: its localized name and its
  // bundle id, either possibly missing or empty.
  virtual std::optional<std::string> appName(int32_t pid) = 0;
  virtual std::optional<std::string> appBundleId(int32_t pid) = 0;

  // The process the system holds responsible for `pid` (the app for whom a
  // helper process works, or `pid` itself); none when the system cannot say.
  virtual std::optional<int32_t> responsiblePid(int32_t pid) = 0;

  // The process's short name into `buffer` (zeroed by the caller, `size`
  // bytes, zero-terminated unless full). Returns above 0 on success.
  virtual int procName(int32_t pid, char* buffer, uint32_t size) = 0;

  // One picture of the on-screen windows, desktop elements excluded.
  virtual WindowList copyWindowList() = 0;
};

inline WindowValue WindowValue::real64(double v) {
  WindowValue w;
  w.kind = Kind::number;
  w.real = v;
  // NSNumber's integer accessors truncate toward zero; keep in range.
  w.int64 = v != v         ? 0
            : v >= 9.2e18  ? INT64_MAX
            : v <= -9.2e18 ? INT64_MIN
                           : static_cast<int64_t>(v);
  w.int32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(w.int64)));
  return w;
}

}  // namespace vesk::mac
