// Where the X authority file is, fixed once in the environment.
//
// libxcb asks libXau for the authority file's name on every connect, and
// libXau builds that name in a static buffer that it frees at exit. A connect
// still running on an abandoned opening thread (a stuck server) then races
// with the exit. With XAUTHORITY set, libXau returns the environment's string
// and never touches its buffer, so the file's path is put there before any
// thread starts.
#pragma once

#include <optional>
#include <string>

namespace vesk::linux_os {

// The path libXau would use when XAUTHORITY is unset: $HOME/.Xauthority
// ("/.Xauthority" for a home of "/"); none without a home.
std::optional<std::string> defaultXAuthority(const char* home);

// Sets XAUTHORITY to the default path when it is unset. REQUIRES: no other
// thread exists yet (it changes the environment). The X connection's file
// runs it during static initialisation.
void pinXAuthority();

}  // namespace vesk::linux_os
