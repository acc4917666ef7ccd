// A log that lives in a folder another program owns and prepares for it.
#pragma once

#include <cstdio>
#include <string>

namespace logx {

// InitExisting is Init for such a log: it opens path only when that file
// exists, creates neither the file nor its folder and rotates nothing.
// Otherwise lines go to standard error only.
void InitExisting(const std::string& path);

// OpenExistingForAppend opens path for appending only when it exists (a
// link is not followed on Linux). On Windows others may still rename or
// delete the file while it is open, so an open log never keeps its folder
// from being moved. nullptr when it can't be opened.
std::FILE* OpenExistingForAppend(const std::string& path);

}  // namespace logx
