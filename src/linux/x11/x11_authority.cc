#include "linux/x11/x11_authority.h"

#include <cstdlib>

namespace vesk::linux_os {

std::optional<std::string> defaultXAuthority(const char* home) {
  if (home == nullptr) return std::nullopt;
  std::string path = home;
  if (path != "/") path += '/';
  return path + ".Xauthority";
}

void pinXAuthority() {
  if (std::getenv("XAUTHORITY") != nullptr) return;
  if (auto path = defaultXAuthority(std::getenv("HOME")))
    ::setenv("XAUTHORITY", path->c_str(), /*overwrite=*/0);
}

}  // namespace vesk::linux_os
