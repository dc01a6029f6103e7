# The storage service stopped, killed and started again while recorders
# write through the library on two of its storages.
if(TARGET recindexer-storaged)
  recindexer_add_test(test_storagedrestart SOURCES test_storagedrestart.cpp
    LIBS recindexer_testchildren recindexer stsvc)
  target_compile_definitions(test_storagedrestart PRIVATE
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>")
endif()
