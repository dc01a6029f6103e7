# The whole site under fire: sixteen cameras of real stacks, a 3-node NATS
# cluster, the site indexer and PostgreSQL; one ctest entry per fault and
# one with them all, so that ctest -j runs them side by side.
if(TARGET recindexer-siteindexd AND TARGET recindexer-indexerd AND TARGET recindexer-storaged
   AND TARGET recindexer_testnats AND TARGET recindexer_testpg)
  add_executable(site_recorder site_recorder.c)
  set_target_properties(site_recorder PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
  target_link_libraries(site_recorder PRIVATE recindexer PkgConfig::GLIB recindexer_options)
  # One ctest entry per fault, each running its case of the binary.
  add_executable(test_site_fire test_site_fire.cpp support/site_camera.cpp)
  target_link_libraries(test_site_fire PRIVATE recindexer_testsupport GTest::gmock recindexer_testpg
    recindexer_testnats PkgConfig::RECTEST_SQLITE3 recindexer_options)
  target_compile_definitions(test_site_fire PRIVATE
    RECTEST_SITEINDEXD="$<TARGET_FILE:recindexer-siteindexd>"
    RECTEST_SITEINDEXD_SOURCES="${PROJECT_SOURCE_DIR}/services/siteindexd"
    RECTEST_NATS_SERVER="${RECTEST_NATS_SERVER}"
    RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>"
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>"
    RECTEST_BUS_CONFIG="${PROJECT_SOURCE_DIR}/tools/private-bus.conf"
    RECTEST_SITE_RECORDER="$<TARGET_FILE:site_recorder>")
  add_dependencies(test_site_fire recindexer-siteindexd recindexer-indexerd recindexer-storaged site_recorder)
  foreach(_fault leader nats_down site_killed camera_killed pg_restart cut_off retention all)
    add_test(NAME test_site_fire_${_fault} COMMAND test_site_fire --gtest_filter=*/${_fault})
    set_tests_properties(test_site_fire_${_fault} PROPERTIES TIMEOUT 300 LABELS "services;slow")
  endforeach()
endif()
