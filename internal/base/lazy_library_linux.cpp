// Libraries opened with dlopen and never closed.
#include "internal/base/lazy_library.h"

#include <dlfcn.h>

namespace base {

void* LazyLibrary::systemOpen(const char* name, Failure& failure) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    failure.cause = text ? text : "unknown error";
  }
  return handle;
}

void* LazyLibrary::systemFind(void* handle, const char* procedure, Failure& failure) {
  // dlerror is per thread: clear a stale message, then tell a missing
  // symbol from one whose address is null.
  dlerror();
  void* address = dlsym(handle, procedure);
  if (!address) {
    const char* text = dlerror();
    failure.cause = text ? text : "the symbol's address is null";
  }
  return address;
}

void LazyLibrary::setLastError(unsigned long) {}

}  // namespace base
