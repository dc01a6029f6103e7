# The PostgreSQL client library (libpq), for the site indexer, the tool's
# site commands and their tests. Optional: without it those parts are not
# built (RECINDEXER_POSTGRESQL=ON makes it required, OFF leaves it out).
# Defines RECINDEXER_HAVE_LIBPQ and the target PkgConfig::RECINDEXER_LIBPQ.
include_guard(GLOBAL)
set(RECINDEXER_POSTGRESQL AUTO CACHE STRING "Build the PostgreSQL parts: AUTO (when libpq is found), ON or OFF")
set_property(CACHE RECINDEXER_POSTGRESQL PROPERTY STRINGS AUTO ON OFF)
set(RECINDEXER_HAVE_LIBPQ OFF)
if(NOT RECINDEXER_POSTGRESQL STREQUAL "OFF")
  find_package(PkgConfig REQUIRED)
  if(RECINDEXER_POSTGRESQL STREQUAL "ON")
    pkg_check_modules(RECINDEXER_LIBPQ REQUIRED IMPORTED_TARGET GLOBAL libpq)
  else()
    pkg_check_modules(RECINDEXER_LIBPQ IMPORTED_TARGET GLOBAL libpq)
  endif()
  if(RECINDEXER_LIBPQ_FOUND)
    set(RECINDEXER_HAVE_LIBPQ ON)
  else()
    message(STATUS "libpq not found: the site indexer and the tool's site commands are not built")
  endif()
endif()
