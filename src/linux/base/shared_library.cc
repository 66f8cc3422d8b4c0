#include "linux/base/shared_library.h"

#include <dlfcn.h>

namespace vesk::linux_os {

Result<void*> openLibrary(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Status::failure(std::string("dlopen(") + file + ")", 0, ::dlerror());
  return handle;
}

Result<void*> librarySymbol(std::initializer_list<void*> handles, const std::string& name) {
  for (void* handle : handles)
    if (void* found = ::dlsym(handle, name.c_str())) return found;
  return Status::failure("dlsym(" + name + ")", 0, "not found");
}

}  // namespace vesk::linux_os
