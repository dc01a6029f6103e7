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
