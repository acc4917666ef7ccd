#include "internal/base/lazy_library.h"

namespace base {

bool LazyLibrary::openLocked() {
  // One attempt per library: one that failed is not looked for again on
  // every call (the search walks folders each time).
  if (!tried_) {
    handle_ = systemOpen(name_, failure_);
    tried_ = true;
  }
  return handle_ != nullptr;
}

Status LazyLibrary::Open() {
  std::lock_guard lock(mu_);
  if (!openLocked()) return Errorf("cannot load {}: {}", name_, failure_.cause);
  return {};
}

Result<void*> LazyLibrary::Address(const char* procedure) {
  void* handle;
  {
    std::lock_guard lock(mu_);
    if (!openLocked()) return Errorf("cannot load {}: {}", name_, failure_.cause);
    handle = handle_;
  }
  Failure failure;
  void* address = systemFind(handle, procedure, failure);
  if (!address) return Errorf("cannot find {} in {}: {}", procedure, name_, failure.cause);
  return address;
}

void* LazyProc::Address() {
  if (!bound_.load(std::memory_order_acquire)) {
    std::lock_guard lock(library_.mu_);
    if (!bound_.load(std::memory_order_relaxed)) {
      if (library_.openLocked()) {
        LazyLibrary::Failure failure;
        address_ = LazyLibrary::systemFind(library_.handle_, name_, failure);
        code_ = failure.code;
      } else {
        code_ = library_.failure_.code;
      }
      bound_.store(true, std::memory_order_release);
    }
  }
  if (!address_) LazyLibrary::setLastError(code_);
  return address_;
}

}  // namespace base
