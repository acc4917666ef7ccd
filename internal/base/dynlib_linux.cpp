// Libraries opened with dlopen and never closed: every table of functions
// bound from one stays valid for the life of the process.
#include "internal/base/dynlib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace base {

namespace {

std::string lastDlError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

Result<DynLibrary> DynLibrary::Load(const std::string& soname) {
  // One outcome per soname: a library that failed to load is not tried on
  // every call (dlopen walks the search path each time).
  static std::mutex mutex;
  static std::map<std::string, Result<void*>> opened;
  std::lock_guard lock(mutex);
  auto it = opened.find(soname);
  if (it == opened.end()) {
    Result<void*> outcome = nullptr;
    if (void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      outcome = handle;
    } else {
      outcome = Errorf("cannot load {}: {}", soname, lastDlError());
    }
    it = opened.emplace(soname, std::move(outcome)).first;
  }
  if (!it->second) return std::unexpected(it->second.error());
  return DynLibrary(soname, *it->second);
}

Result<void*> DynLibrary::Address(const char* symbol) const {
  // dlerror is per thread: clear a stale message, then tell a missing
  // symbol from one whose address is null.
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (!address) {
    const char* cause = dlerror();
    return Errorf("cannot find {} in {}: {}", symbol, soname_, cause ? cause : "the symbol's address is null");
  }
  return address;
}

}  // namespace base
