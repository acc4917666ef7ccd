// Measures the image-to-raster paths on Windows (or under Wine): the WIC
// bands against the whole image, in time and in peak working set.
//
//   tovrin-bands-measure time <bands|whole> <file> [runs]
//     prints the median and the fastest time of one conversion (after one
//     warm-up run)
//   tovrin-bands-measure peak <bands|whole> <file>
//     converts a tiny image first (COM and the codecs loaded), then the file
//     once, and prints the process's peak working set before and after
//     (then waits 1.5 s, so that VmHWM can be read from outside under Wine)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/imaging/codec.h"
#include "internal/escpos/raster_stream.h"

namespace {

bool convert(const std::string& mode, const std::string& file, std::string* out) {
  out->clear();
  if (mode == "whole") return escpos::appendWholeImage(file, 576, out).has_value();
  imaging::Route route = imaging::Route::Whole;
  bool ok = escpos::appendImageESCPOS(file, 576, out, escpos::Dither::Threshold, {}, &route).has_value();
  if (ok && route != imaging::Route::Rows) std::fprintf(stderr, "warning: the file did not go in bands\n");
  return ok;
}

double peakMiB() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<double>(pmc.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s time|peak bands|whole FILE [runs]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1], mode = argv[2];
  std::ifstream in(argv[3], std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string file = s.str();
  if (file.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 2;
  }
  std::string out;

  if (what == "peak") {
    imaging::Image tiny{2, 2, std::vector<uint8_t>(16, 0x80)};
    auto png = imaging::EncodePNG(tiny);
    if (!png || !convert(mode, *png, &out)) return 1;
    out = std::string();
    const double before = peakMiB();
    if (!convert(mode, file, &out)) return 1;
    const double after = peakMiB();
    std::printf("%s %s: peak working set %.1f MiB before, %.1f MiB after (+%.1f MiB); file %.1f MiB, raster %zu bytes\n",
                mode.c_str(), argv[3], before, after, after - before, file.size() / (1024.0 * 1024.0), out.size());
    // A moment for an outside reader of the process's memory (under Wine:
    // VmHWM in /proc/<pid>/status).
    std::fflush(stdout);
    Sleep(1500);
    return 0;
  }

  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 15;
  if (!convert(mode, file, &out)) return 1;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!convert(mode, file, &out)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s %s: median %.2f ms, fastest %.2f ms (%d runs)\n", mode.c_str(), argv[3], ms[ms.size() / 2], ms[0],
              runs);
  return 0;
}
