# The example programs, built from an installed copy with pkg-config, run
# against both services on the private bus.
if(TARGET recindexer-storaged AND TARGET recindexer-indexerd AND NOT RECINDEXER_SANITIZE)
  recindexer_add_test(test_examples SOURCES test_examples.cpp LIBS recindexer_testchildren)
  target_compile_definitions(test_examples PRIVATE
    RECTEST_BUILD_EXAMPLES="${CMAKE_CURRENT_SOURCE_DIR}/build_examples.sh"
    RECTEST_CMAKE="${CMAKE_COMMAND}" RECTEST_BUILD_DIR="${PROJECT_BINARY_DIR}"
    RECTEST_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples" RECTEST_CC="${CMAKE_C_COMPILER}"
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>" RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>")
  # The install step needs everything built.
  set_tests_properties(test_examples PROPERTIES TIMEOUT 300)
endif()
