// The registry reader against a real registry key, written as Group Policy
// writes its values.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "internal/config/policy.h"

namespace {

// A uniquely named key under HKLM\SOFTWARE, deleted with all its subkeys when the object is
// destroyed. Writing it needs rights to HKLM.
class PolicyKey {
 public:
  PolicyKey() {
    std::random_device rd;
    // A random number keeps separate runs from sharing a key.
    path_ = L"SOFTWARE\\TovrinPolicyTest\\" + std::to_wstring(rd());
  }
  ~PolicyKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str()); }

  // Narrows each wchar_t to a char. This holds only because the prefix and the digits are ASCII.
  std::string path() const { return std::string(path_.begin(), path_.end()); }

  // The size in bytes includes the terminating NUL, as registry strings are stored.
  void text(const std::wstring& sub, const std::wstring& name, const std::wstring& value, DWORD type = REG_SZ) {
    set(sub, name, type, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
  }
  void number(const std::wstring& name, DWORD value) { set(L"", name, REG_DWORD, &value, sizeof value); }

 private:
  // Creates the key and any missing parents in the 64-bit view. A failed ASSERT returns from this
  // void method, so no value is written.
  void set(const std::wstring& sub, const std::wstring& name, DWORD type, const void* data, size_t size) {
    std::wstring path = sub.empty() ? path_ : path_ + L"\\" + sub;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::wstring path_;
};

// With no key there is an empty policy and no problem.
TEST(PolicyRegistry, ReadsWhatGroupPolicyWrites) {
  PolicyKey key;
  auto read = config::ReadPolicyKey(key.path());
  EXPECT_EQ(read.policy, config::Policy{});
  EXPECT_TRUE(read.problems.empty());  // no key: nothing to say

  // Wide text is read back as UTF-8: ü becomes the two bytes C3 BC, matching the string expected
  // below.
  key.text(L"", L"DefaultPrinter", L"K\u00fcche");
  key.text(L"", L"UpdateURL", L"");
  key.number(L"EnableDiscovery", 0);
  // A DWORD of 1 reads as true and 0 as false.
  key.number(L"AllowedOriginsOnly", 1);
  key.number(L"ReceiptWidthDots", 384);
  key.text(L"AllowedOrigins", L"2", L"https://two.example");
  key.text(L"AllowedOrigins", L"10", L"https://ten.example");
  // REG_EXPAND_SZ is accepted as text too. The origins are expected in the order 1, 2, 10, by the
  // number in each value's name.
  key.text(L"AllowedOrigins", L"1", L"https://one.example", REG_EXPAND_SZ);
  key.text(L"NetworkPrinters", L"Kitchen", L"10.0.0.5:9100");
  key.text(L"NetworkPrinters", L"Bar", L"10.0.0.6");
  read = config::ReadPolicyKey(key.path());
  config::Policy want;
  want.DefaultPrinter = "K\xc3\xbc" "che";
  want.UpdateURL = "";
  want.EnableDiscovery = false;
  want.AllowedOriginsOnly = true;
  want.ReceiptWidthDots = 384;
  want.AllowedOrigins = std::vector<std::string>{"https://one.example", "https://two.example", "https://ten.example"};
  want.NetworkPrinters = std::map<std::string, config::PinnedPrinter>{{"Bar", {"10.0.0.6", ""}},
                                                                      {"Kitchen", {"10.0.0.5:9100", ""}}};
  EXPECT_EQ(read.policy, want);
  EXPECT_TRUE(read.problems.empty()) << read.problems.front();

  // A value of the wrong type is left out and named.
  key.text(L"", L"ReceiptWidthDots", L"384");
  key.number(L"DefaultPrinter", 1);
  read = config::ReadPolicyKey(key.path());
  EXPECT_FALSE(read.policy.ReceiptWidthDots);
  EXPECT_FALSE(read.policy.DefaultPrinter);
  const std::string where = "HKLM\\" + key.path() + "\\";
  EXPECT_EQ(read.problems, (std::vector<std::string>{where + "DefaultPrinter: not a text (REG_SZ); ignored",
                                                     where + "ReceiptWidthDots: not a number (REG_DWORD); ignored"}));
}

}  // namespace
