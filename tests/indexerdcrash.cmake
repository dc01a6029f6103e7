# Crash consistency of the indexer database service: test_indexerd_crash
# kills the service at random points while the library records, and checks
# its database and its index against the metafiles.
if(TARGET recindexer-indexerd)
  pkg_check_modules(RECTEST_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  recindexer_add_test(test_indexerd_crash SOURCES test_indexerd_crash.cpp
    LIBS recindexer_testindexerd recindexer_teststorage recindexer PkgConfig::RECTEST_SQLITE3)
  add_dependencies(test_indexerd_crash recindexer-indexerd)
endif()
