# The recorder's block cycle (a new block and its stop) through the library
# beside the same file system calls and two bare signal emits, with the
# library against the scripted services on a private bus (the test
# harness, so only with the tests built).
if(TARGET recindexer_testlibrary)
  add_executable(bench_blockcycle ${CMAKE_CURRENT_LIST_DIR}/bench_blockcycle.cpp)
  target_link_libraries(bench_blockcycle PRIVATE recindexer_internal recindexer_testlibrary evsvc benchmark::benchmark
    recindexer_options)
endif()
