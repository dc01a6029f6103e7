# A recording group on the indexer service at scale (group page, group step,
# relative <-> UTC of a live group), beside the bare round trip of the same
# replies; the sizes come from RECBENCH_SCALE_SIZES (10 000 blocks alone
# unless set).
if(TARGET recindexer-indexerd)
  add_executable(bench_groups bench_groups.cpp)
  target_link_libraries(bench_groups PRIVATE recbench_scale_fill recindexer_testindexerd recindexer_indexerd_core
    benchmark::benchmark recindexer_options)
  add_dependencies(bench_groups recindexer-indexerd)
endif()
