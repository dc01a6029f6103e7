# The recindexer tool, run as a child process: the demo to its end, verify
# against planted faults with both services on the private bus, stop.
if(TARGET recindexer-tool AND TARGET recindexer-storaged)
  recindexer_add_test(test_tool SOURCES test_tool.cpp LIBS recindexer_testchildren recindexer)
  target_compile_definitions(test_tool PRIVATE
    RECTEST_TOOL="$<TARGET_FILE:recindexer-tool>"
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>"
    RECTEST_INDEXERD="$<$<TARGET_EXISTS:recindexer-indexerd>:$<TARGET_FILE:recindexer-indexerd>>")
  add_dependencies(test_tool recindexer-tool recindexer-storaged)
  if(TARGET recindexer-indexerd)
    add_dependencies(test_tool recindexer-indexerd)
  endif()
endif()
