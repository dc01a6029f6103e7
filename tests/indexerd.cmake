# The indexer database service run as a child process on the private bus,
# with the library as its client (in this process, and as a player in a
# process of its own).
if(TARGET recindexer-indexerd)
  add_library(recindexer_testindexerd STATIC support/indexerd_daemon.cpp support/indexerd_metafiles.cpp
    support/indexerd_recorder.cpp)
  target_link_libraries(recindexer_testindexerd PUBLIC recindexer_testsupport evsvc PkgConfig::GLIB
    PRIVATE recindexer_options)
  target_compile_definitions(recindexer_testindexerd PUBLIC
    RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>")

  add_executable(indexerd_player indexerd_player.cpp)
  target_link_libraries(indexerd_player PRIVATE recindexer recindexer_options)

  recindexer_add_test(test_indexerd SOURCES test_indexerd.cpp
    LIBS recindexer_testindexerd recindexer_teststorage recindexer)
  add_dependencies(test_indexerd recindexer-indexerd indexerd_player)
  target_compile_definitions(test_indexerd PRIVATE RECTEST_INDEXERD_PLAYER="$<TARGET_FILE:indexerd_player>")

  # The service's time texts and input checks.
  recindexer_add_test(test_indexerd_common SOURCES test_indexerd_common.cpp LIBS recindexer_indexerd_core)
endif()

# The event service's gap subscriptions that the indexer service relies on.
recindexer_add_test(test_indexerd_evsvcgaps SOURCES test_indexerd_evsvcgaps.cpp LIBS evsvc)
