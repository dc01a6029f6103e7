# The GStreamer recorder example's pipeline in this process, against both
# reference services as children and the tool's stop command. Built only
# with GStreamer.
if(RECINDEXER_HAVE_GSTREAMER)
  recindexer_add_test(test_gstrecorder LABELS services
    SOURCES test_gstrecorder.cpp ${PROJECT_SOURCE_DIR}/examples/gst-recorder-pipeline.c
    LIBS recindexer_testindexerd recindexer PkgConfig::GST
    REQUIRES recindexer-storaged recindexer-indexerd recindexer-tool
    DEFS ${_tool_defs} DEPENDS ${_tool_deps})
  if(TARGET test_gstrecorder)
    target_include_directories(test_gstrecorder PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  endif()
endif()
# The sanitizer build: GLib's quark block that it drops by design (see
# lsan.supp) is recognised by its whole stack, which GLib's frames without
# frame pointers hide from the fast unwinder.
if(TARGET test_gstrecorder AND RECINDEXER_SANITIZE)
  set_tests_properties(test_gstrecorder PROPERTIES
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
endif()
