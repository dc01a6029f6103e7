# The D-Bus message layer and the indexer queries against a scripted indexer
# service on the private bus.
add_library(recindexer_testindexer STATIC support/indexer_service.cpp)
target_link_libraries(recindexer_testindexer PUBLIC recindexer_testsupport PkgConfig::GLIB PRIVATE recindexer_options)

recindexer_add_test(test_gdbusmsg SOURCES test_gdbusmsg.cpp LIBS recindexer_internal recindexer_testindexer)
recindexer_add_test(test_indexerqueries SOURCES test_indexerqueries.cpp
  LIBS recindexer_internal recindexer_testindexer recindexer_teststoragefixture)
