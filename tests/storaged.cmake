# The storage service for directories, run as a child process on the
# private bus, with the library's volume manager as its client.
if(TARGET recindexer-storaged)
  add_library(recindexer_testchildren STATIC support/status_collector.cpp)
  target_link_libraries(recindexer_testchildren PUBLIC recindexer_testsupport evsvc PkgConfig::GLIB
    PRIVATE recindexer_options)

  recindexer_add_test(test_storaged SOURCES test_storaged.cpp LIBS recindexer_testchildren recindexer stsvc)
  target_compile_definitions(test_storaged PRIVATE
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>")
endif()
