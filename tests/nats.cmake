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

# The indexer's outbox in a storage's database: entries in the change's own
# transaction, numbers across restarts, the bound and the resync.
if(TARGET recindexer-indexerd)
  add_library(recindexer_testoutbox STATIC support/outbox_store.cpp)
  target_link_libraries(recindexer_testoutbox PUBLIC recindexer_testsupport recindexer_indexerd_core
    GTest::gtest PRIVATE recindexer_options)
  recindexer_add_test(test_indexerd_outbox LABELS unit SOURCES test_indexerd_outbox.cpp
    LIBS recindexer_testoutbox REQUIRES recindexer-indexerd)
  # Its publisher against a 3-node cluster through leader loss, restarts and
  # an outage of every node; the service itself as a camera of a secured
  # site.
  if(RECINDEXER_HAVE_NATS)
    recindexer_add_test(test_indexerd_outbox_publish LABELS services slow SOURCES test_indexerd_outbox_publish.cpp
      LIBS recindexer_testoutbox recindexer_testnats recindexer_testindexerd REQUIRES recindexer-indexerd
      DEPENDS recindexer-indexerd)
  endif()
endif()
