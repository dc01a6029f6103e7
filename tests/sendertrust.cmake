# Storage reports and deletions taken only from the owners of the storage
# service's and the indexer's bus names (both real services as children).
if(TARGET recindexer-storaged AND TARGET recindexer-indexerd)
  recindexer_add_test(test_sendertrust SOURCES test_sendertrust.cpp
    LIBS recindexer_testchildren recindexer_testindexerd recindexer_teststorage recindexer_internal)
  target_compile_definitions(test_sendertrust PRIVATE RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>")
  add_dependencies(test_sendertrust recindexer-storaged recindexer-indexerd)
endif()
