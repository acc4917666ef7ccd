// Binding system procedures by library and procedure name at first use,
// instead of linking them: the program starts even where a library or a
// procedure is missing, and only the feature that needs it fails.
// Included only from *_windows.cpp files.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

namespace base {

class LazyLibrary {
 public:
  explicit LazyLibrary(const wchar_t* file) : file_(file) {}

 private:
  friend class LazyProc;
  const wchar_t* file_;
  std::mutex mu_;
  bool tried_ = false;
  HMODULE module_ = nullptr;
  DWORD error_ = 0;
};

class LazyProc {
 public:
  LazyProc(LazyLibrary& library, const char* name) : library_(library), name_(name) {}

  // Address binds the procedure at the first call (loading its library if
  // no procedure of it was bound yet) and returns it. When it can't be
  // bound it returns null and sets the thread's last error to the reason,
  // on this and every later call.
  FARPROC Address();

 private:
  LazyLibrary& library_;
  const char* name_;
  std::atomic<bool> bound_{false};
  FARPROC address_ = nullptr;
  DWORD error_ = 0;
};

// Thunk<&proc, Signature>::Call has the procedure's signature and calls the
// bound procedure; unbound, it returns the type's zero value, which every
// caller reads as failure.
template <LazyProc* P, typename Fn>
struct Thunk;

template <LazyProc* P, typename R, typename... Args>
struct Thunk<P, R(WINAPI*)(Args...)> {
  static R WINAPI Call(Args... args) {
    FARPROC f = P->Address();
    if (!f) return R{};
    // Through void(*)(): the one function pointer type that converts to
    // any other without a warning.
    auto fn = reinterpret_cast<R(WINAPI*)(Args...)>(reinterpret_cast<void (*)()>(f));
    return fn(args...);
  }
};

}  // namespace base
