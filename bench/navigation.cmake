# A block iterator walking 10 000 blocks in indexer pages beside the bare
# GDBus round trips for the same pages, against the scripted indexer
# service on a private bus.
add_executable(bench_blockiter bench_blockiter.cpp)
target_link_libraries(bench_blockiter PRIVATE recindexer_internal recindexer_testindexer benchmark::benchmark
  recindexer_options)
