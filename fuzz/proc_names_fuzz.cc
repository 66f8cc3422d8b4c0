// The names /proc gives a process, on any bytes: commText of a
// /proc/PID/comm text (the bytes without one final line feed) and
// exeBaseName of an exe link target (its last component, without the
// kernel's " (deleted)"). Both are cut from what they are given, and the
// identity shown of either is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "linux/identity/proc_identity.h"
#include "model/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vesk::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string comm = vesk::linux_os::commText(text);
  const bool dropped = !text.empty() && text.back() == '\n';
  check(comm == text.substr(0, size - (dropped ? 1 : 0)), "comm is not the text less its end");
  check(vesk::text::isValidUtf8(vesk::text::decodeLossy(comm)), "a shown comm that is not UTF-8");

  // A link target holds no NUL; the kernel's is at most PATH_MAX bytes.
  const std::string_view target = text.substr(0, text.find('\0'));
  const std::string base = vesk::linux_os::exeBaseName(target);
  check(base.find('/') == std::string::npos, "a base name holding a '/'", base);
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string_view live = target.size() > kDeleted.size() && target.ends_with(kDeleted)
                                    ? target.substr(0, target.size() - kDeleted.size())
                                    : target;
  check(live.ends_with(base), "a base name that does not end the target", base);
  check(base.size() == live.size() || live[live.size() - base.size() - 1] == '/',
        "a base name that is not a whole component", base);
  check(vesk::text::isValidUtf8(vesk::text::decodeLossy(base)), "a shown name that is not UTF-8");
  return 0;
}
