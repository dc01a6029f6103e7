# An application that defines names the library exports (its own lock_file)
# must not change what the library does: the example recorder linked with
# such definitions still makes its recording.
if(TARGET recindexer-storaged AND TARGET example-recorder)
  add_executable(interposing_recorder ${PROJECT_SOURCE_DIR}/examples/recorder.c interposing_names.c)
  # Default visibility, as an application is built: its definitions enter
  # the dynamic symbol table, where they could preempt the library's.
  set_target_properties(interposing_recorder PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF
    C_VISIBILITY_PRESET default)
  target_link_libraries(interposing_recorder PRIVATE recindexer PkgConfig::GLIB recindexer_options)

  recindexer_add_test(test_interpose SOURCES test_interpose.cpp LIBS recindexer_testchildren)
  target_compile_definitions(test_interpose PRIVATE
    RECTEST_RECORDER="$<TARGET_FILE:interposing_recorder>"
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>")
endif()
