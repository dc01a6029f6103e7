# The site index: the site indexer and the tool's site commands against a
# PostgreSQL server and a NATS server of the test's own (each test skips
# when the servers are not installed).
include(${PROJECT_SOURCE_DIR}/cmake/PostgreSQL.cmake)
if(RECINDEXER_HAVE_LIBPQ)
  # A PostgreSQL server in a scratch directory.
  add_library(recindexer_testpg STATIC support/pg_server.cpp)
  target_link_libraries(recindexer_testpg PUBLIC recindexer_testsupport PkgConfig::RECINDEXER_LIBPQ
    PkgConfig::GLIB PRIVATE recindexer_options)

  # The harness's server: started, queried, restarted with its data.
  recindexer_add_test(test_pgserver LABELS unit SOURCES test_pgserver.cpp LIBS recindexer_testpg)
endif()
