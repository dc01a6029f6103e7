# The site index: the site indexer's ingest beside a bare stream and a bare
# insert, the lag from a block's close to its row at 10 000 cameras, and
# `recindexer site search` beside the bare SQL; against a NATS cluster and
# a PostgreSQL server of the benchmark's own.
if(TARGET recindexer-siteindexd AND TARGET recindexer_testpg AND TARGET recindexer_testnats)
  add_executable(bench_site bench_site.cpp ${PROJECT_SOURCE_DIR}/tools/site.cpp ${PROJECT_SOURCE_DIR}/tools/util.cpp
    ${PROJECT_SOURCE_DIR}/tools/disk.cpp)
  target_include_directories(bench_site PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  target_compile_definitions(bench_site PRIVATE RECINDEXER_HAVE_LIBPQ
    RECBENCH_SITEINDEXD="$<TARGET_FILE:recindexer-siteindexd>"
    RECBENCH_SITEINDEXD_SOURCES="${PROJECT_SOURCE_DIR}/services/siteindexd")
  target_link_libraries(bench_site PRIVATE recindexer recindexer_testpg recindexer_testnats
    PkgConfig::RECINDEXER_LIBPQ PkgConfig::NATS benchmark::benchmark recindexer_options)
  add_dependencies(bench_site recindexer-siteindexd)
  # A real camera in the lag's loop: the indexer with its outbox.
  if(TARGET recindexer_testindexerd)
    target_compile_definitions(bench_site PRIVATE RECBENCH_CAMERA)
    target_link_libraries(bench_site PRIVATE recindexer_testindexerd)
    add_dependencies(bench_site recindexer-indexerd)
  endif()
endif()
