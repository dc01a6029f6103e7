# The site index: the site indexer and the tool's site commands against a
# PostgreSQL server and a NATS server of the test's own (each test skips
# when the servers are not installed).
if(RECINDEXER_HAVE_LIBPQ)
  # A PostgreSQL server in a scratch directory.
  add_library(recindexer_testpg STATIC support/pg_server.cpp)
  target_link_libraries(recindexer_testpg PUBLIC recindexer_testsupport PkgConfig::RECINDEXER_LIBPQ
    PkgConfig::GLIB PRIVATE recindexer_options)

  # The harness's server: started, queried, restarted with its data.
  recindexer_add_test(test_pgserver LABELS unit SOURCES test_pgserver.cpp LIBS recindexer_testpg)
endif()

# The site indexer against both servers.
if(TARGET recindexer-siteindexd AND TARGET recindexer_testnats AND TARGET recindexer-tool)
  recindexer_add_test(test_siteindexd LABELS services SOURCES test_siteindexd.cpp
    LIBS recindexer_testpg recindexer_testnats
    DEFS RECTEST_SITEINDEXD="$<TARGET_FILE:recindexer-siteindexd>"
      RECTEST_SITEINDEXD_SOURCES="${PROJECT_SOURCE_DIR}/services/siteindexd"
      RECTEST_NATS_SERVER="${RECTEST_NATS_SERVER}" RECTEST_TOOL="$<TARGET_FILE:recindexer-tool>"
    DEPENDS recindexer-siteindexd recindexer-tool)
endif()

# The whole site on this machine, as scripts/demo --site shows it: cameras
# with the outbox, a 3-node NATS cluster, the site indexer and PostgreSQL,
# the stream leader and a camera's indexer killed; the site index must equal
# the union of the camera indexes (the demo's status and last line).
if(TARGET recindexer-siteindexd AND TARGET recindexer-indexerd AND TARGET recindexer-storaged
   AND TARGET example-recorder AND TARGET recindexer-tool AND NOT RECINDEXER_SANITIZE
   AND EXISTS ${PROJECT_SOURCE_DIR}/services/indexerd/outbox_publisher.cpp)
  add_test(NAME test_site_demo COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_site_demo.sh
    ${PROJECT_SOURCE_DIR}/scripts/site-demo ${PROJECT_BINARY_DIR} --blocks 6)
  set_tests_properties(test_site_demo PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS "services;slow")
endif()
