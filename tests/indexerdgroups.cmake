# A recording group over two storages through the library, against the
# indexer service as a child process.
if(TARGET recindexer-indexerd)
  recindexer_add_test(test_indexerd_groups SOURCES test_indexerd_groups.cpp
    LIBS recindexer_testindexerd recindexer_teststorage recindexer)
  add_dependencies(test_indexerd_groups recindexer-indexerd)
endif()
