#include <gtest/gtest.h>

#include "internal/base/lazy_library.h"

namespace {

base::LazyLibrary kernel32("kernel32.dll");
base::LazyProc pGetCurrentProcessId(kernel32, "GetCurrentProcessId");
base::LazyProc pAbsentProc(kernel32, "TovrinAbsentProcedure");
base::LazyLibrary absentLibrary("tovrin-absent.dll");
base::LazyProc pInAbsentLibrary(absentLibrary, "GetCurrentProcessId");

using ProcessIdFn = DWORD(WINAPI*)();

TEST(LazyLibraryTest, ThunksCallTheBoundProcedure) {
  EXPECT_EQ((base::Thunk<&pGetCurrentProcessId, ProcessIdFn>::Call()), GetCurrentProcessId());
  DWORD(WINAPI * direct)() = nullptr;
  ASSERT_TRUE(kernel32.Bind("GetCurrentProcessId", direct));
  EXPECT_EQ(direct(), GetCurrentProcessId());
}

// The spooler's callers read a failed call's reason from the last error, as
// they would from the procedure itself: an unbound one must set it too, on
// every call.
TEST(LazyLibraryTest, UnboundThunksFailWithTheReasonAsLastError) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    SetLastError(0);
    DWORD got = base::Thunk<&pAbsentProc, ProcessIdFn>::Call();
    DWORD error = GetLastError();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    SetLastError(0);
    got = base::Thunk<&pInAbsentLibrary, ProcessIdFn>::Call();
    error = GetLastError();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  auto opened = absentLibrary.Open();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("cannot load tovrin-absent.dll: ")) << opened.error().message();
  auto address = kernel32.Address("TovrinAbsentProcedure");
  ASSERT_FALSE(address);
  EXPECT_TRUE(address.error().message().starts_with("cannot find TovrinAbsentProcedure in kernel32.dll: "))
      << address.error().message();
}

}  // namespace
