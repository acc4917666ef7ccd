// Libraries loaded with LoadLibraryExW and never freed.
#include "internal/base/lazy_library.h"
#include "internal/base/win32.h"

namespace base {

void* LazyLibrary::systemOpen(const char* name, Failure& failure) {
  // System libraries come from the system folder only, never from the
  // program's folder or the current directory.
  HMODULE module = LoadLibraryExW(Widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    failure.code = GetLastError();
    failure.cause = SystemMessage(failure.code);
  }
  return reinterpret_cast<void*>(module);
}

void* LazyLibrary::systemFind(void* handle, const char* procedure, Failure& failure) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle), procedure);
  if (!address) {
    failure.code = GetLastError();
    failure.cause = SystemMessage(failure.code);
  }
  return reinterpret_cast<void*>(address);
}

void LazyLibrary::setLastError(unsigned long code) { SetLastError(code); }

}  // namespace base
