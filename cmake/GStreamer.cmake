# GStreamer is optional: the recorder example that records real video, its
# tests and benchmark, and the tool's clip export build only with it.
#
# RECINDEXER_GSTREAMER: AUTO (use it when pkg-config finds it), ON (fail
# without it) or OFF (never use it). Afterwards RECINDEXER_HAVE_GSTREAMER
# says whether it is in use, and the imported target PkgConfig::GST carries
# gstreamer-1.0 and gstreamer-base-1.0, with gstreamer-pbutils-1.0 when
# that is installed too.
set(RECINDEXER_GSTREAMER AUTO CACHE STRING
  "Build the parts that use GStreamer: AUTO (when found), ON (required) or OFF")
set_property(CACHE RECINDEXER_GSTREAMER PROPERTY STRINGS AUTO ON OFF)

set(RECINDEXER_HAVE_GSTREAMER OFF)
if(NOT RECINDEXER_GSTREAMER STREQUAL "OFF")
  find_package(PkgConfig QUIET)
  set(_recindexer_gst_modules gstreamer-1.0>=1.16 gstreamer-base-1.0>=1.16)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(RECINDEXER_GST_PBUTILS QUIET gstreamer-pbutils-1.0>=1.16)
    if(RECINDEXER_GST_PBUTILS_FOUND)
      list(APPEND _recindexer_gst_modules gstreamer-pbutils-1.0>=1.16)
    endif()
    if(RECINDEXER_GSTREAMER STREQUAL "ON")
      pkg_check_modules(GST REQUIRED IMPORTED_TARGET GLOBAL ${_recindexer_gst_modules})
    else()
      pkg_check_modules(GST QUIET IMPORTED_TARGET GLOBAL ${_recindexer_gst_modules})
    endif()
  elseif(RECINDEXER_GSTREAMER STREQUAL "ON")
    message(FATAL_ERROR "RECINDEXER_GSTREAMER=ON needs pkg-config to find GStreamer")
  endif()
  if(TARGET PkgConfig::GST)
    set(RECINDEXER_HAVE_GSTREAMER ON)
  endif()
endif()
if(RECINDEXER_HAVE_GSTREAMER)
  message(STATUS "GStreamer ${GST_gstreamer-1.0_VERSION}: building the parts that record and export video")
else()
  message(STATUS "GStreamer not in use: the video recorder and clip export are left out")
endif()
