# Crash consistency of the metafile writes: test_crash kills crash_writer,
# which rewrites metafiles through the library, at random points.
add_executable(crash_writer crash_writer.cpp)
target_link_libraries(crash_writer PRIVATE recindexer_internal recindexer_options)
recindexer_add_test(test_crash SOURCES test_crash.cpp)
target_compile_definitions(test_crash PRIVATE CRASH_WRITER="$<TARGET_FILE:crash_writer>")
add_dependencies(test_crash crash_writer)
