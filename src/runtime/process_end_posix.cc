#include <cstdlib>

#include "runtime/process_end.h"

namespace vesk {

void endProcess(int status) { std::exit(status); }

}  // namespace vesk
