# Throughput, latency and fairness of metafile writes to one volume: one
# writer alone, then eight side by side.
add_executable(bench_metafile bench_metafile.cpp)
target_link_libraries(bench_metafile PRIVATE recindexer_internal recindexer_testsupport benchmark::benchmark
  recindexer_options)
