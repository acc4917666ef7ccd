// Libraries opened by name at their first use, and their procedures bound
// by name, instead of linked: the program starts where a library or a
// procedure is missing (and maps nothing it would not use: libcups alone
// brings some forty libraries), and only the feature that needs it fails.
// A library once opened stays for the life of the process, so every
// address bound from it stays valid.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "internal/base/error.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace base {

class LazyLibrary {
 public:
  // name is the library's file name as a literal (kept as a pointer):
  // "libcups.so.2", "winspool.drv". On Windows it is looked for in the
  // system folder only, never beside the program or in the current folder.
  explicit LazyLibrary(const char* name) : name_(name) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  const char* name() const { return name_; }

  // Open opens the library at the first call, from whichever thread; that
  // call and every later one give the same outcome: nothing, or the error
  // "cannot load <name>: <cause>".
  Status Open();

  // Address opens the library if need be and returns the address of the
  // procedure, or the error of Open, or "cannot find <procedure> in <name>:
  // <cause>".
  Result<void*> Address(const char* procedure);

  // Bind stores the address of the procedure into slot, typed as the
  // declaration that slot was made from (decltype(&::procedure)).
  template <typename F>
  Status Bind(const char* procedure, F*& slot) {
    auto address = Address(procedure);
    if (!address) return base::Fail(address.error());
    slot = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  friend class LazyProc;

  // Why the system could not open or find something: its text, and its
  // error code where it has one (Windows' last error), 0 otherwise.
  struct Failure {
    std::string cause;
    unsigned long code = 0;
  };
  // The platform's part (lazy_library_linux.cpp, lazy_library_windows.cpp).
  static void* systemOpen(const char* name, Failure& failure);
  static void* systemFind(void* handle, const char* procedure, Failure& failure);
  static void setLastError(unsigned long code);

  bool openLocked();  // mu_ held

  const char* name_;
  std::mutex mu_;
  bool tried_ = false;
  void* handle_ = nullptr;
  Failure failure_;
};

// LazyProc is one procedure of a LazyLibrary, bound at its first call: for
// tables of procedures that are called many times (the Windows spooler's).
class LazyProc {
 public:
  LazyProc(LazyLibrary& library, const char* name) : library_(library), name_(name) {}
  LazyProc(const LazyProc&) = delete;
  LazyProc& operator=(const LazyProc&) = delete;

  // Address binds the procedure at the first call (opening its library if
  // need be) and returns it. When it can't be bound it returns null, on this
  // and every later call, and on Windows sets the thread's last error to the
  // reason, as a failing procedure would.
  void* Address();

 private:
  LazyLibrary& library_;
  const char* name_;
  std::atomic<bool> bound_{false};
  void* address_ = nullptr;
  unsigned long code_ = 0;
};

#if defined(_WIN32)
// Thunk<&proc, Signature>::Call has the procedure's signature and calls the
// bound procedure; unbound, it returns the type's zero value with the last
// error set, which every caller reads as the procedure's own failure.
template <LazyProc* P, typename Fn>
struct Thunk;

template <LazyProc* P, typename R, typename... Args>
struct Thunk<P, R(WINAPI*)(Args...)> {
  static R WINAPI Call(Args... args) {
    void* f = P->Address();
    if (!f) return R{};
    return reinterpret_cast<R(WINAPI*)(Args...)>(f)(args...);
  }
};
#endif

}  // namespace base
