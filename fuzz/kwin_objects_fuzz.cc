// numberedChildren on any bytes as KWin's introspection of its script
// objects: it never crashes, and gives no more numbers than the text has
// children, each one a whole number within nine digits.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "linux/kwin/kwin_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t children = 0;
  for (size_t at = text.find("<node name=\""); at != std::string_view::npos;
       at = text.find("<node name=\"", at + 1))
    ++children;
  for (std::string_view prefix : {"Script", ""}) {
    std::vector<int> numbers = vesk::linux_os::numberedChildren(text, prefix);
    vesk::fuzz::check(numbers.size() <= children, "more numbers than children");
    for (int n : numbers)
      vesk::fuzz::check(n >= 0 && n <= 999999999, "a number out of nine digits");
  }
  return 0;
}
