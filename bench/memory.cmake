# Heap per recorder block, reader block and cached recording, against a live
# volume manager on a scratch volume and the scripted storage service.
add_executable(bench_memory ${CMAKE_CURRENT_LIST_DIR}/bench_memory.cpp)
target_link_libraries(bench_memory PRIVATE recindexer_internal recindexer_teststoragefixture benchmark::benchmark
  recindexer_options)
