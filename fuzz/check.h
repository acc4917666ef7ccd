// Failure reports of the fuzz targets' own checks. The message goes to
// standard error and, through the sanitizer's report channel, also to
// libFuzzer's output when the run discards the target's standard error
// (-close_fd_mask=2, for targets whose code logs every request).
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

[[noreturn]] inline void Fail(const char* target, const std::string& what) {
  std::string text = std::string(target) + ": " + what;
  std::fprintf(stderr, "%s\n", text.c_str());
  __sanitizer_report_error_summary(text.c_str());
  std::abort();
}

}  // namespace fuzzing
