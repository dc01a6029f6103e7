# Building a recording's block set from in-order blocks, per block at
# growing sizes, beside the floor of a bare list prepend.
add_executable(bench_blockset ${CMAKE_CURRENT_LIST_DIR}/bench_blockset.cpp)
target_link_libraries(bench_blockset PRIVATE recindexer_internal benchmark::benchmark recindexer_options)
