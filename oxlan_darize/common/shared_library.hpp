#pragma once
// A shared library opened by its soname (or path) when first needed, so a command that never needs it
// never pays for loading it. Opened libraries are never closed: their functions may be in use
// until the program ends.

#include <string>

namespace oxlan::common {

class SharedLibrary {
 public:
  // Opens `name`, a soname or a path; on failure the library is not open and error() says why.
  explicit SharedLibrary(std::string name);

  bool is_open() const { return handle_ != nullptr; }
  // The first failure: the library could not be opened or a symbol was missing.
  const std::string& error() const { return error_; }

  // Sets `function` to the symbol `name`; false (and error() set) when the library is not open
  // or has no such symbol.
  template <class Function>
  bool take(const char* name, Function& function) {
    void* symbol = find(name);
    if (symbol == nullptr) return false;
    function = reinterpret_cast<Function>(symbol);
    return true;
  }

 private:
  void* find(const char* name);

  std::string name_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace oxlan::common
