// The command line's one decision: which mode runs. Pure.
#pragma once

#include <string_view>
#include <vector>

namespace vesk {

enum class Mode { detector, selfTest, golden, version, usage };

inline constexpr std::string_view kUsageText =
    "usage: vesk-detect [--self-test | --golden | --version]\n";

// `args` without the program name. No argument is the detector; exactly one
// argument equal byte for byte to a mode word is that mode; anything else
// is the usage mode.
Mode modeFor(const std::vector<std::string_view>& args);

}  // namespace vesk
