# The site's outbox in the indexer's writer beside the same commits without
# it, and a resync's expansion beside copying the same rows.
if(TARGET recindexer-indexerd)
  add_executable(bench_outbox bench_outbox.cpp)
  target_link_libraries(bench_outbox PRIVATE recindexer_indexerd_core benchmark::benchmark recindexer_options)
endif()
