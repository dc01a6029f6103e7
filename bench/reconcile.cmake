# The indexer service after missed events and in a full rebuild, at the
# sizes of RECBENCH_SCALE_SIZES (10 000 blocks alone unless set): one missed
# event reconciled (goal: whole again within 1 s) while queries go on, and
# the rebuild of a storage beside a bare walk of the same files (<= 1.3 x).
if(TARGET recindexer-indexerd)
  add_executable(bench_reconcile bench_reconcile.cpp)
  target_link_libraries(bench_reconcile PRIVATE recbench_scale_fill recindexer_testindexerd recindexer_indexerd_core
    benchmark::benchmark recindexer_options)
  add_dependencies(bench_reconcile recindexer-indexerd)
endif()
