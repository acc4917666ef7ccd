#include <gtest/gtest.h>

#include "internal/base/lazy_library.h"

TEST(LazyLibraryTest, BindsProceduresOfALibraryOpenedByName) {
  base::LazyLibrary lib("libm.so.6");
  EXPECT_STREQ(lib.name(), "libm.so.6");
  double (*hypotenuse)(double, double) = nullptr;
  ASSERT_TRUE(lib.Bind("hypot", hypotenuse));
  EXPECT_EQ(hypotenuse(3.0, 4.0), 5.0);
  // The library is opened once; a procedure bound on its own is the same.
  EXPECT_EQ(*lib.Address("hypot"), reinterpret_cast<void*>(hypotenuse));
  base::LazyProc proc(lib, "hypot");
  EXPECT_EQ(proc.Address(), reinterpret_cast<void*>(hypotenuse));
}

TEST(LazyLibraryTest, MissingLibraryOrSymbolNamesItAndTheCause) {
  base::LazyLibrary absent("libtovrin-absent.so.7");
  const std::string cause =
      "cannot load libtovrin-absent.so.7: libtovrin-absent.so.7: cannot open shared object file: No such file or "
      "directory";
  for (int attempt = 0; attempt < 2; ++attempt) {  // the kept outcome reads the same
    auto opened = absent.Open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), cause);
    auto address = absent.Address("hypot");
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error().message(), cause);
  }
  base::LazyProc unbound(absent, "hypot");
  EXPECT_EQ(unbound.Address(), nullptr);

  base::LazyLibrary lib("libm.so.6");
  void (*missing)() = nullptr;
  auto bound = lib.Bind("tovrin_absent_function", missing);
  ASSERT_FALSE(bound);
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(bound.error().message().starts_with("cannot find tovrin_absent_function in libm.so.6: "))
      << bound.error().message();
  EXPECT_NE(bound.error().message().find("undefined symbol: tovrin_absent_function"), std::string::npos)
      << bound.error().message();
  base::LazyProc missingProc(lib, "tovrin_absent_function");
  EXPECT_EQ(missingProc.Address(), nullptr);
}
