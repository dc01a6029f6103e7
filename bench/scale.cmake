# The indexer service's storage at a recorder's scale (10 k to millions of
# blocks), made once per size and cached, for the benchmarks that need one.
if(TARGET recindexer_indexerd_core)
  add_library(recbench_scale_fill STATIC scale_fill.cpp)
  target_include_directories(recbench_scale_fill PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(recbench_scale_fill PUBLIC recindexer_indexerd_core PRIVATE recindexer_options)
  target_compile_definitions(recbench_scale_fill PRIVATE
    RECBENCH_SCALE_CACHE_DIR="${CMAKE_CURRENT_BINARY_DIR}/scale-cache")
endif()
