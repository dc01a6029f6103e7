# Tests against a NATS JetStream cluster of nats-server nodes started by the
# test (tests/support/nats_cluster.h); only with NATS support built.
if(RECINDEXER_HAVE_NATS)
  find_program(RECTEST_NATS_SERVER nats-server PATHS /usr/sbin /usr/bin)
  add_library(recindexer_testnats STATIC support/nats_cluster.cpp)
  target_link_libraries(recindexer_testnats PUBLIC recindexer_testsupport PkgConfig::NATS PkgConfig::GLIB
    PRIVATE recindexer_options)

  # The cluster harness itself: leaders, restarts, the duplicate window, and
  # per-camera permissions.
  recindexer_add_test(test_nats_cluster LABELS services SOURCES test_nats_cluster.cpp LIBS recindexer_testnats)
endif()
