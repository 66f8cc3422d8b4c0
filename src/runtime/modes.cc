#include "runtime/modes.h"

namespace vesk {

Mode modeFor(const std::vector<std::string_view>& args) {
  if (args.empty()) return Mode::detector;
  if (args.size() != 1) return Mode::usage;
  if (args[0] == "--self-test") return Mode::selfTest;
  if (args[0] == "--golden") return Mode::golden;
  if (args[0] == "--version") return Mode::version;
  return Mode::usage;
}

}  // namespace vesk
