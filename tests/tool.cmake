# The recindexer tool, run as a child process: the demo to its end, verify
# against planted faults with both services on the private bus, stop; the
# layout faults, JSON and exit statuses without services; the tool against
# a synced, a missing and a hung indexer.
if(TARGET recindexer-tool AND TARGET recindexer-storaged)
  set(_tool_defs
    RECTEST_TOOL="$<TARGET_FILE:recindexer-tool>"
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>"
    RECTEST_INDEXERD="$<$<TARGET_EXISTS:recindexer-indexerd>:$<TARGET_FILE:recindexer-indexerd>>")
  recindexer_add_test(test_tool SOURCES test_tool.cpp LIBS recindexer_testchildren recindexer)
  recindexer_add_test(test_tool_layout SOURCES test_tool_layout.cpp LIBS recindexer_testchildren)
  recindexer_add_test(test_tool_services SOURCES test_tool_services.cpp LIBS recindexer_testchildren recindexer)
  foreach(_t test_tool test_tool_layout test_tool_services)
    target_compile_definitions(${_t} PRIVATE ${_tool_defs})
    add_dependencies(${_t} recindexer-tool recindexer-storaged)
    if(TARGET recindexer-indexerd)
      add_dependencies(${_t} recindexer-indexerd)
    endif()
  endforeach()
endif()
