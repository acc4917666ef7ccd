// The tests' folders: a fresh temporary folder per test, removed
// afterwards, and the files under tests/data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace testing_support {

// ReadData gives the bytes of a file under tests/data (name may hold a
// subfolder: "mdns/x.bin"); a missing or empty file fails the test.
inline std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(TOVRIN_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << "tests/data/" << name << " is missing or empty";
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("tovrin-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
