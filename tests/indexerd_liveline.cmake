# The relative time of a live recording group as blocks arrive, close and
# are taken by retention, against the line worked out from the database.
if(TARGET recindexer-indexerd)
  recindexer_add_test(test_indexerd_liveline LABELS services SOURCES test_indexerd_liveline.cpp
    LIBS recindexer_testindexerd recindexer_teststorage PkgConfig::RECTEST_SQLITE3 REQUIRES recindexer-indexerd
    DEPENDS recindexer-indexerd)
endif()
