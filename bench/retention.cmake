# Retention on the indexer service at scale: a pass of 1 000 deletions
# beside bare SQLite deletes of the same rows, and the longest wait of an
# ingest batch meanwhile; the sizes come from RECBENCH_SCALE_SIZES (10 000
# blocks alone unless set).
if(TARGET recindexer-indexerd)
  add_executable(bench_retention bench_retention.cpp)
  target_link_libraries(bench_retention PRIVATE recbench_scale_fill recindexer_testindexerd recindexer_indexerd_core
    benchmark::benchmark recindexer_options)
  add_dependencies(bench_retention recindexer-indexerd)
endif()
