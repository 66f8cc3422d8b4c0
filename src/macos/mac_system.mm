// The macOS platform: Core Audio process objects and listeners, AppKit's
// running applications, libproc's process names and Core Graphics' window
// list. Compiled with ARC: Objective-C objects, blocks and the dispatch
// queue are released by it; Core Foundation objects are released by hand.
#import <AppKit/AppKit.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreGraphics/CoreGraphics.h>
#include <dispatch/dispatch.h>
#include <dlfcn.h>
#include <libproc.h>

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "macos/native_mac_system.h"
#include "model/utf16.h"

namespace vesk::mac {
namespace {

// The seam's constants are Core Audio's (the SDK's, spelled with "::").
static_assert(::kAudioHardwareBadObjectError == mac::kAudioHardwareBadObjectError);
static_assert(::kAudioHardwareBadPropertySizeError == mac::kAudioHardwareBadPropertySizeError);
static_assert(::kAudioHardwareIllegalOperationError == mac::kAudioHardwareIllegalOperationError);
static_assert(::kAudioObjectSystemObject == mac::kAudioObjectSystemObject);
static_assert(kAudioHardwarePropertyProcessObjectList ==
              static_cast<AudioObjectPropertySelector>(AudioProperty::processObjectList));
static_assert(kAudioProcessPropertyIsRunningInput ==
              static_cast<AudioObjectPropertySelector>(AudioProperty::isRunningInput));
static_assert(kAudioHardwarePropertyServiceRestarted ==
              static_cast<AudioObjectPropertySelector>(AudioProperty::serviceRestarted));

// The system's lookup of the process responsible for another: not in the
// SDK, so looked up at run time; where it is missing, each process stands
// for itself.
using ResponsibleLookup = pid_t (*)(pid_t);

ResponsibleLookup responsibleLookup() {
  static const ResponsibleLookup lookup = reinterpret_cast<ResponsibleLookup>(
      dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
  return lookup;
}

// The main element: 0, named kAudioObjectPropertyElementMain from macOS 12
// on, kAudioObjectPropertyElementMaster before.
constexpr AudioObjectPropertyElement kMainElement = 0;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kMainElement};
}

// Core Audio lists its process objects from macOS 14.2 on. The helper starts
// on older systems too, where only the window list works.
bool listsAudioProcesses() {
  const NSOperatingSystemVersion v{.majorVersion = 14, .minorVersion = 2, .patchVersion = 0};
  return [[NSProcessInfo processInfo] isOperatingSystemAtLeastVersion:v];
}

// The string's text as UTF-8. A string holding a lone UTF-16 surrogate has no
// UTF-8 form; it is converted unit by unit with U+FFFD for the surrogate.
std::string utf8(CFStringRef string) {
  const CFIndex length = CFStringGetLength(string);
  const CFRange all = CFRangeMake(0, length);
  CFIndex bytes = 0;
  if (CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &bytes) ==
      length) {
    std::string out(static_cast<size_t>(bytes), '\0');
    CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(out.data()), bytes, &bytes);
    out.resize(static_cast<size_t>(bytes));
    return out;
  }
  std::vector<UniChar> units(static_cast<size_t>(length));
  CFStringGetCharacters(string, all, units.data());
  return utf16::toUtf8Lossy(units.data(), units.size());
}

std::optional<std::string> utf8(NSString* string) {
  if (string == nil) return std::nullopt;
  return utf8((__bridge CFStringRef)string);
}

WindowValue windowValue(CFTypeRef value) {
  WindowValue w;
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFNumberGetTypeID()) {
    NSNumber* number = (__bridge NSNumber*)value;
    w.kind = WindowValue::Kind::number;
    w.int32 = number.intValue;
    w.int64 = number.integerValue;
    w.real = number.doubleValue;
  } else if (type == CFDictionaryGetTypeID()) {
    w.kind = WindowValue::Kind::dictionary;
    CGRect rect = CGRectZero;
    if (CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(value), &rect))
      w.rect = WindowValue::Size{CGRectGetWidth(rect), CGRectGetHeight(rect)};
  }
  return w;
}

std::optional<WindowValue> entry(CFDictionaryRef dictionary, CFStringRef key) {
  const void* value = CFDictionaryGetValue(dictionary, key);
  if (value == nullptr) return std::nullopt;
  return windowValue(value);
}

// One listed window, or nothing when the item is not a dictionary whose keys
// are all strings.
std::optional<WindowDescription> windowDescription(CFTypeRef item) {
  if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) return std::nullopt;
  const auto dictionary = static_cast<CFDictionaryRef>(item);
  const CFIndex count = CFDictionaryGetCount(dictionary);
  if (count > 0) {
    std::vector<const void*> keys(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
    for (const void* key : keys)
      if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) return std::nullopt;
  }
  WindowDescription d;
  d.ownerPid = entry(dictionary, kCGWindowOwnerPID);
  d.layer = entry(dictionary, kCGWindowLayer);
  d.bounds = entry(dictionary, kCGWindowBounds);
  d.alpha = entry(dictionary, kCGWindowAlpha);
  return d;
}

class NativeMacSystem final : public MacSystem {
 public:
  // Listeners are delivered on a private serial queue that hands each call
  // on to `queue`, never on `queue` itself: `queue` waits on the worker that
  // adds and removes them, and a removal may wait for a block in flight.
  explicit NativeMacSystem(SerialQueue& queue)
      : forward_(&queue),
        delivery_(dispatch_queue_create("app.vesk.detect.listeners", DISPATCH_QUEUE_SERIAL)) {}

  bool hasProcessObjectList() override {
    if (!listsAudioProcesses()) return false;
    const AudioObjectPropertyAddress a = address(kAudioHardwarePropertyProcessObjectList);
    return AudioObjectHasProperty(::kAudioObjectSystemObject, &a);
  }

  Status notifyOnOwnThread() override {
    // "If the value for this property is set to NULL, the HAL will return to
    // its pre-10.6 behavior of creating and managing its own thread for
    // notifications." (AudioHardwareDeprecated.h)
    const AudioObjectPropertyAddress a = address(kAudioHardwarePropertyRunLoop);
    CFRunLoopRef none = nullptr;
    const OSStatus status = AudioObjectSetPropertyData(::kAudioObjectSystemObject, &a, 0, nullptr,
                                                       sizeof(none), &none);
    if (status != noErr) return osStatusFailure(kRunLoopCall, status);
    return Status();
  }

  Result<uint32_t> processListSize() override {
    const AudioObjectPropertyAddress a = address(kAudioHardwarePropertyProcessObjectList);
    UInt32 size = 0;
    const OSStatus status =
        AudioObjectGetPropertyDataSize(::kAudioObjectSystemObject, &a, 0, nullptr, &size);
    if (status != noErr) return osStatusFailure(kProcessListSizeCall, status);
    return size;
  }

  Result<uint32_t> processList(uint32_t bytes, AudioObjectId* ids) override {
    const AudioObjectPropertyAddress a = address(kAudioHardwarePropertyProcessObjectList);
    UInt32 size = bytes;
    const OSStatus status =
        AudioObjectGetPropertyData(::kAudioObjectSystemObject, &a, 0, nullptr, &size, ids);
    if (status != noErr) return osStatusFailure(kProcessListCall, status);
    return size;
  }

  Result<uint32_t> isRunningInput(AudioObjectId object) override {
    const AudioObjectPropertyAddress a = address(kAudioProcessPropertyIsRunningInput);
    UInt32 value = 0;
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value);
    if (status != noErr) return osStatusFailure(kIsRunningInputCall, status);
    return value;
  }

  Result<int32_t> processPid(AudioObjectId object) override {
    const AudioObjectPropertyAddress a = address(kAudioProcessPropertyPID);
    pid_t value = 0;
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value);
    if (status != noErr) return osStatusFailure(kProcessPidCall, status);
    return value;
  }

  Result<std::optional<std::string>> processBundleId(AudioObjectId object) override {
    const AudioObjectPropertyAddress a = address(kAudioProcessPropertyBundleID);
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value);
    if (status != noErr) return osStatusFailure(kProcessBundleIdCall, status);
    if (value == nullptr) return std::optional<std::string>();
    // The caller owns the string: copy its text, then release it.
    std::string id = utf8(value);
    CFRelease(value);
    return std::optional<std::string>(std::move(id));
  }

  Status addListener(AudioObjectId object, AudioProperty property,
                     const AudioListener& listener) override {
    const AudioObjectPropertyAddress a =
        address(static_cast<AudioObjectPropertySelector>(property));
    const AudioListener keep = listener;
    SerialQueue* forward = forward_;
    AudioObjectPropertyListenerBlock block =
        ^(UInt32 count, const AudioObjectPropertyAddress* addresses) {
          (void)count;  // the listener only needs to know that something changed
          (void)addresses;
          forward->async([keep] { (*keep)(); });
        };
    const OSStatus status = AudioObjectAddPropertyListenerBlock(object, &a, delivery_, block);
    if (status != noErr) return osStatusFailure(addListenerCall(property), status);
    blocks_.emplace(Key{object, property, listener.get()}, block);
    return Status();
  }

  // Removal needs the very block that was registered, so the one kept for
  // this listener is passed; the entry goes whatever the status.
  Status removeListener(AudioObjectId object, AudioProperty property,
                        const AudioListener& listener) override {
    const auto it = blocks_.find(Key{object, property, listener.get()});
    if (it == blocks_.end())
      return osStatusFailure(removeListenerCall(property), kAudioHardwareIllegalOperationError);
    const AudioObjectPropertyAddress a =
        address(static_cast<AudioObjectPropertySelector>(property));
    const OSStatus status =
        AudioObjectRemovePropertyListenerBlock(object, &a, delivery_, it->second);
    blocks_.erase(it);
    if (status != noErr) return osStatusFailure(removeListenerCall(property), status);
    return Status();
  }

  std::optional<std::string> appName(int32_t pid) override {
    @autoreleasepool {
      NSRunningApplication* app =
          [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
      return utf8(app.localizedName);
    }
  }

  std::optional<std::string> appBundleId(int32_t pid) override {
    @autoreleasepool {
      NSRunningApplication* app =
          [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
      return utf8(app.bundleIdentifier);
    }
  }

  std::optional<int32_t> responsiblePid(int32_t pid) override {
    const ResponsibleLookup lookup = responsibleLookup();
    if (lookup == nullptr) return std::nullopt;
    const pid_t responsible = lookup(pid);
    if (responsible <= 0) return std::nullopt;
    return responsible;
  }

  int procName(int32_t pid, char* buffer, uint32_t size) override {
    return proc_name(pid, buffer, size);
  }

  WindowList copyWindowList() override {
    WindowList list;
    const CGWindowListOption options =
        kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements;  // 17
    CFArrayRef array = CGWindowListCopyWindowInfo(options, kCGNullWindowID);
    if (array == nullptr) return list;
    if (CFGetTypeID(array) == CFArrayGetTypeID()) {
      const CFIndex count = CFArrayGetCount(array);
      std::vector<std::optional<WindowDescription>> items;
      items.reserve(static_cast<size_t>(count));
      for (CFIndex i = 0; i < count; ++i)
        items.push_back(windowDescription(CFArrayGetValueAtIndex(array, i)));
      list.items = std::move(items);
    }
    CFRelease(array);
    return list;
  }

 private:
  using Key = std::tuple<AudioObjectId, AudioProperty, const void*>;

  SerialQueue* forward_;
  dispatch_queue_t delivery_;
  std::map<Key, AudioObjectPropertyListenerBlock> blocks_;
};

}  // namespace
}  // namespace vesk::mac

namespace vesk::mac {

MacSystem& nativeMacSystem(SerialQueue& queue) {
  // Made once and kept for the life of the process, like the queue: the
  // sources borrow it, and nothing is torn down at exit.
  return *new NativeMacSystem(queue);
}

}  // namespace vesk::mac
