/*
 * Turns the held type's mangled name into a readable one, falling back to the mangled name on
 * failure; the demangled buffer is released with std::free.
 */
#include "adapter/cache/value.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace kelvo::adapter::cache {

std::string Value::TypeName() const {
  const char* mangled = Type().name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) return mangled;
  return demangled.get();
}

}  // namespace kelvo::adapter::cache
