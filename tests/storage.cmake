# The volume manager, its event listener and the storage API, against real
# events on the private bus and the scripted storage service.
add_library(recindexer_teststoragefixture STATIC support/storage_fixture.cpp)
target_link_libraries(recindexer_teststoragefixture PUBLIC recindexer_teststorage recindexer_internal
  GTest::gtest PRIVATE recindexer_options)

recindexer_add_test(test_volumemanager SOURCES test_volumemanager.cpp
  LIBS recindexer_teststoragefixture cfgfile)
