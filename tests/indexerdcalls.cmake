# The indexer service's Sync barrier and online Reindex, its bounds on
# numbers from flags, files and calls, and its logs at start.
if(TARGET recindexer-indexerd)
  recindexer_add_test(test_indexerd_calls SOURCES test_indexerd_calls.cpp LIBS recindexer_testindexerd)
  target_compile_definitions(test_indexerd_calls PRIVATE RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>")
  add_dependencies(test_indexerd_calls recindexer-indexerd)
endif()
