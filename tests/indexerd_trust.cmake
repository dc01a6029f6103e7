# Who may feed the indexer service and what it takes from them, with a
# forger process that runs as an unprivileged user; link-safe deletions.
if(TARGET recindexer-indexerd)
  add_executable(indexerd_forger indexerd_forger.cpp)
  target_link_libraries(indexerd_forger PRIVATE PkgConfig::GLIB recindexer_options)

  recindexer_add_test(test_indexerd_trust SOURCES test_indexerd_trust.cpp
    LIBS recindexer_testindexerd recindexer_teststorage recindexer_indexerd_core)
  add_dependencies(test_indexerd_trust recindexer-indexerd indexerd_forger)
  target_compile_definitions(test_indexerd_trust PRIVATE RECTEST_INDEXERD_FORGER="$<TARGET_FILE:indexerd_forger>")
endif()
