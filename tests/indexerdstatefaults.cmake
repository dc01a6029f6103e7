# The indexer service with a full or read-only state directory (a tmpfs of
# the test's own; skipped where mounting is refused).
if(TARGET recindexer-indexerd)
  recindexer_add_test(test_indexerd_statefaults SOURCES test_indexerd_statefaults.cpp LIBS recindexer_testindexerd)
  add_dependencies(test_indexerd_statefaults recindexer-indexerd)
endif()
