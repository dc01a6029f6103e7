# The indexer service's cost per ingested event: the writer's apply path
# beside bare SQLite inserts of the same rows, and the daemon's processor
# time per event beside a bare consumer of the same broadcasts.
if(TARGET recindexer-indexerd)
  add_executable(bench_ingest bench_ingest.cpp ${PROJECT_SOURCE_DIR}/tests/support/indexerd_daemon.cpp)
  target_link_libraries(bench_ingest PRIVATE recindexer_internal recindexer_testindexer recindexer_indexerd_core
    benchmark::benchmark recindexer_options)
  target_compile_definitions(bench_ingest PRIVATE RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>"
    RECBENCH_CONSUMER="$<TARGET_FILE:bench_indexerd_consumer>")
  add_dependencies(bench_ingest recindexer-indexerd bench_indexerd_consumer)
endif()
