# A query through the D-Bus message layer beside the bare GDBus call of the
# same method, against the scripted indexer service on a private bus.
add_executable(bench_gdbusmsg bench_gdbusmsg.cpp)
target_link_libraries(bench_gdbusmsg PRIVATE recindexer_internal recindexer_testindexer benchmark::benchmark
  recindexer_options)
