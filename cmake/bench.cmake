# The in-process benchmark of bench/escpos (TOVRIN_BENCH; bench/escpos/run.sh
# turns it on in an optimised build): the agent's decoder and converter on
# Google Benchmark, linked against the same folder libraries as the agent.
option(TOVRIN_BENCH "Build the benchmarks (needs Google Benchmark)" OFF)
if(NOT TOVRIN_BENCH)
  return()
endif()
find_package(benchmark REQUIRED)
add_executable(tovrin-escpos-bench bench/escpos/bench_escpos.cpp)
target_link_libraries(tovrin-escpos-bench PRIVATE
  tovrin_imaging tovrin_escpos tovrin_netprinter tovrin_logx benchmark::benchmark)
