// PNG bytes to ESC/POS bytes with the agent's own decoder and converter, on
// the benchmark images given on the command line (after the benchmark flags):
// "decode+convert" is the agent's path (rows straight into the raster),
// "whole" decodes the whole RGBA image first and converts it, as the agent
// did before; "decode" and "convert" are the two halves of "whole".
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/logx/logx.h"
#include "internal/imaging/codec.h"
#include "internal/netprinter/netprint.h"
#include "internal/escpos/raster_stream.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The converter logs one line per image; keep it out of the figures.
  logx::Init("/dev/null");
  std::vector<std::string> files(argv + 1, argv + argc);
  if (files.empty()) {
    std::cerr << "usage: escpos-bench [benchmark flags] image.png...\n";
    return 2;
  }
  for (const auto& path : files) {
    auto png = std::make_shared<std::string>(readFile(path));
    auto decoded = imaging::DecodeImage(*png);
    if (!decoded) {
      std::cerr << path << ": " << decoded.error().message() << "\n";
      return 1;
    }
    auto image = std::make_shared<imaging::Image>(std::move(*decoded));
    benchmark::RegisterBenchmark(("decode+convert/" + baseName(path)).c_str(), [png](benchmark::State& st) {
      for (auto _ : st) {
        std::string out;
        if (!escpos::AppendImageESCPOS(*png, 576, &out)) st.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.data());
      }
    })->Unit(benchmark::kMillisecond);
    // The dithering modes, on the photo only.
    if (baseName(path).starts_with("photo")) {
      for (auto [name, mode] : {std::pair{"floyd-steinberg", escpos::Dither::FloydSteinberg},
                                {"atkinson", escpos::Dither::Atkinson}, {"bayer", escpos::Dither::Bayer}}) {
        auto m = mode;
        benchmark::RegisterBenchmark(("dither-" + std::string(name) + "/" + baseName(path)).c_str(),
                                     [png, m](benchmark::State& st) {
                                       for (auto _ : st) {
                                         std::string out;
                                         if (!escpos::AppendImageESCPOS(*png, 576, &out, m))
                                           st.SkipWithError("conversion failed");
                                         benchmark::DoNotOptimize(out.data());
                                       }
                                     })
            ->Unit(benchmark::kMillisecond);
      }
    }
    benchmark::RegisterBenchmark(("whole/" + baseName(path)).c_str(), [png](benchmark::State& st) {
      for (auto _ : st) {
        auto img = imaging::DecodeImage(*png);
        std::string out = escpos::ImageToESCPOS(*img, 576);
        benchmark::DoNotOptimize(out.data());
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/" + baseName(path)).c_str(), [png](benchmark::State& st) {
      for (auto _ : st) {
        auto img = imaging::DecodeImage(*png);
        benchmark::DoNotOptimize(img->rgba.data());
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("convert/" + baseName(path)).c_str(), [image](benchmark::State& st) {
      for (auto _ : st) {
        std::string out = escpos::ImageToESCPOS(*image, 576);
        benchmark::DoNotOptimize(out.data());
      }
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
