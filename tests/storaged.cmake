# The storage service for directories, run as a child process on the
# private bus, with the library's volume manager as its client.
if(TARGET recindexer-storaged)
  add_library(recindexer_testchildren STATIC support/status_collector.cpp support/json_leaves.cpp)
  target_link_libraries(recindexer_testchildren PUBLIC recindexer_testsupport evsvc PkgConfig::GLIB
    PRIVATE recindexer_options)

  recindexer_add_test(test_storaged SOURCES test_storaged.cpp LIBS recindexer_testchildren recindexer stsvc)
  target_compile_definitions(test_storaged PRIVATE
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>")

  # Thresholds read with bounds; set-ups keyed by client and limited per client.
  recindexer_add_test(test_storaged_limits SOURCES test_storaged_limits.cpp LIBS recindexer_testchildren)
  target_compile_definitions(test_storaged_limits PRIVATE
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>")
  add_dependencies(test_storaged_limits recindexer-storaged)
  recindexer_add_test(test_storaged_trust SOURCES test_storaged_trust.cpp LIBS recindexer_testchildren)
  target_compile_definitions(test_storaged_trust PRIVATE
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>")
  add_dependencies(test_storaged_trust recindexer-storaged)
endif()
