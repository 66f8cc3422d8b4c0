// The 21 fixed protocol lines of `--golden`, built by the live builders from
// fixed inputs. Pure: the same list on every call and every machine.
#pragma once

#include <string>
#include <vector>

namespace vesk::Golden {

std::vector<std::string> lines();

}  // namespace vesk::Golden
