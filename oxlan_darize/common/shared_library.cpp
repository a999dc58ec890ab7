#include "common/shared_library.hpp"

#include <dlfcn.h>

namespace oxlan::common {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* message = ::dlerror();
    error_ = message != nullptr ? message : std::string(soname) + ": cannot be loaded";
  }
}

void* SharedLibrary::find(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr && error_.empty()) error_ = std::string(soname_) + ": no " + name;
  return symbol;
}

}  // namespace oxlan::common
