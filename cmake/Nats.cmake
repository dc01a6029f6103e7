# NATS JetStream support (the indexer's outbox publisher, the cluster in the
# tests): built when the NATS C client (pkg-config libnats) is found, or left
# out with a note; RECINDEXER_NATS=OFF leaves it out on purpose.
option(RECINDEXER_NATS "Build the NATS JetStream publisher of the indexer's outbox (needs libnats)" ON)
set(RECINDEXER_HAVE_NATS OFF)
if(RECINDEXER_NATS)
  pkg_check_modules(RECINDEXER_LIBNATS IMPORTED_TARGET GLOBAL libnats>=3.3)
  if(RECINDEXER_LIBNATS_FOUND)
    set(RECINDEXER_HAVE_NATS ON)
    if(NOT TARGET PkgConfig::NATS)
      add_library(PkgConfig::NATS ALIAS PkgConfig::RECINDEXER_LIBNATS)
    endif()
  else()
    message(STATUS "libnats not found: building without the NATS JetStream publisher")
  endif()
endif()
