# A cache hit, through the cache and through rec_indexer_get_recording, with
# and without a storage identifier on 1 and 8 threads, beside the floor of a
# hash table look-up under a mutex plus a reference, with the whole library
# running against the scripted services on a private bus (the test harness,
# so only with the tests built).
if(TARGET recindexer_testlibrary)
  add_executable(bench_cache ${CMAKE_CURRENT_LIST_DIR}/bench_cache.cpp)
  target_link_libraries(bench_cache PRIVATE recindexer_internal recindexer_testlibrary benchmark::benchmark
    recindexer_options)
endif()
