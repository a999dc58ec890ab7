/*
 * Loads a library in the constructor and looks up symbols on demand, keeping one message about the
 * first thing that went wrong.
 */
#include "common/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace oxlan::common {

SharedLibrary::SharedLibrary(std::string name)
    : name_(std::move(name)), handle_(::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    // Reading dlerror also clears it, so it is called once.
    const char* message = ::dlerror();
    error_ = message != nullptr ? message : name_ + ": cannot be loaded";
  }
}

void* SharedLibrary::find(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr && error_.empty()) error_ = name_ + ": no " + name;
  return symbol;
}

}  // namespace oxlan::common
