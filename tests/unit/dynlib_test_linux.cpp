/*
 * Tests base::DynLibrary on Linux: loading libm.so.6 by its soname, binding hypot into a typed
 * function pointer, and the error texts for a missing library and a missing symbol, each naming
 * what was sought and then giving the system loader's own message.
 */
#include <gtest/gtest.h>

#include "internal/base/dynlib.h"

TEST(DynLibraryTest, BindsFunctionsOfALibraryOpenedByItsSoname) {
  auto lib = base::DynLibrary::Load("libm.so.6");
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ(lib->soname(), "libm.so.6");
  double (*hypotenuse)(double, double) = nullptr;
  ASSERT_TRUE(lib->Bind("hypot", hypotenuse));
  EXPECT_EQ(hypotenuse(3.0, 4.0), 5.0);
  // A second load is the same library.
  auto again = base::DynLibrary::Load("libm.so.6");
  ASSERT_TRUE(again);
  // Address on the second handle resolves to the very function bound through the first.
  EXPECT_EQ(*again->Address("hypot"), reinterpret_cast<void*>(hypotenuse));
}

TEST(DynLibraryTest, MissingLibraryOrSymbolNamesItAndTheCause) {
  for (int attempt = 0; attempt < 2; ++attempt) {  // the kept outcome reads the same
    auto lib = base::DynLibrary::Load("libtovrin-absent.so.7");
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().message(),
              "cannot load libtovrin-absent.so.7: libtovrin-absent.so.7: cannot open shared object file: No such file "
              "or directory");
  }

  auto lib = base::DynLibrary::Load("libm.so.6");
  ASSERT_TRUE(lib);
  void (*absent)() = nullptr;
  auto bound = lib->Bind("tovrin_absent_function", absent);
  ASSERT_FALSE(bound);
  // A failed Bind leaves the caller's pointer as it was.
  EXPECT_EQ(absent, nullptr);
  EXPECT_TRUE(bound.error().message().starts_with("cannot find tovrin_absent_function in libm.so.6: "))
      << bound.error().message();
  EXPECT_NE(bound.error().message().find("undefined symbol: tovrin_absent_function"), std::string::npos)
      << bound.error().message();
}
