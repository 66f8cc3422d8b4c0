// The app unit of /proc/PID/cgroup on any bytes: cgroupAppId of the text,
// and unitAppId of the text and of each of its '/'-separated parts as a
// unit name. An app id is non-empty UTF-8 with no NUL, no longer than the
// text, and only comes from a unit named "app-...".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "linux/wayland/toplevel_attribution.h"
#include "model/text.h"

namespace {

using vesk::fuzz::check;

void checkId(const std::optional<std::string>& id, std::string_view from) {
  if (!id) return;
  check(!id->empty() && id->size() <= from.size(), "an app id of an impossible size", *id);
  check(vesk::text::isValidUtf8(*id), "an app id that is not UTF-8", *id);
  check(id->find('\0') == std::string::npos, "an app id holding a NUL", *id);
  check(from.find("app-") != std::string_view::npos, "an app id from no app unit", from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkId(vesk::linux_os::cgroupAppId(text), text);
  const std::optional<std::string> whole = vesk::linux_os::unitAppId(text);
  checkId(whole, text);
  if (whole) check(text.starts_with("app-"), "a unit app id without the app- prefix", text);
  for (std::string_view rest = text; !rest.empty();) {
    const size_t slash = rest.find_first_of("/\n");
    const std::string_view part = rest.substr(0, slash);
    checkId(vesk::linux_os::unitAppId(part), part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return 0;
}
