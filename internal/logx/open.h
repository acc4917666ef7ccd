// Opening a log file, where the platforms differ.
#pragma once

#include <cstdio>
#include <string>

namespace logx {

// OpenExistingForAppend opens path for appending only when it exists (a
// link is not followed on Linux). On Windows others may still rename or
// delete the file while it is open, so an open log never keeps its folder
// from being moved. nullptr when it can't be opened.
std::FILE* OpenExistingForAppend(const std::string& path);

}  // namespace logx
