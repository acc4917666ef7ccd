#include "internal/base/bind_windows.h"

namespace base {

FARPROC LazyProc::Address() {
  if (!bound_.load(std::memory_order_acquire)) {
    std::lock_guard lock(library_.mu_);
    if (!bound_.load(std::memory_order_relaxed)) {
      if (!library_.tried_) {
        // System libraries come from the system folder only, never from the
        // program's folder or the current directory.
        library_.module_ = LoadLibraryExW(library_.file_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        library_.error_ = library_.module_ ? 0 : GetLastError();
        library_.tried_ = true;
      }
      if (library_.module_) {
        address_ = GetProcAddress(library_.module_, name_);
        error_ = address_ ? 0 : GetLastError();
      } else {
        error_ = library_.error_;
      }
      bound_.store(true, std::memory_order_release);
    }
  }
  if (!address_) SetLastError(error_);
  return address_;
}

}  // namespace base
