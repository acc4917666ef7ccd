// The plain-text log of each program: "[YYYY-MM-DD HH:MM:SS] message" lines,
// written to the log file and to standard error. Rotated to ".old" at start
// when it is larger than 2 MiB.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace logx {

inline constexpr unsigned long long kRotateAbove = 2ull * 1024 * 1024;

// Init opens the log at path (creating its folder), rotating an oversized
// file first. When the file can't be opened, lines go to standard error only.
void Init(const std::string& path);

// Log writes one line with the current local time. A line feed is added
// unless the message ends with one.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Path is the path last given to Init; empty before.
std::string Path();

// Tail returns the last n pieces of the log split at line feeds, joined
// again with line feeds (a log ending in a line feed gives n-1 lines).
base::Result<std::string> Tail(int n);

// TailText is Tail's cutting applied to a text.
std::string TailText(const std::string& content, int n);

// FormatLine builds one log line for a time stamp and a message.
std::string FormatLine(const std::string& stamp, std::string_view message);

// Close closes the file; later lines go to standard error only and Path
// stays (tests use it to re-initialise).
void Close();

}  // namespace logx
