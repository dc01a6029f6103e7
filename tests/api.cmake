# The library front end: start-up and clean-up, the recording API and the
# recording control listener, with the whole library running against the
# scripted storage and indexer services on the private bus.
add_library(recindexer_testlibrary STATIC support/library_fixture.cpp)
target_link_libraries(recindexer_testlibrary PUBLIC recindexer_teststoragefixture recindexer_testindexer
  recindexer_internal GTest::gtest PRIVATE recindexer_options)

recindexer_add_test(test_lifecycle SOURCES test_lifecycle.cpp LIBS recindexer_testlibrary)
recindexer_add_test(test_recordingapi SOURCES test_recordingapi.cpp LIBS recindexer_testlibrary)
recindexer_add_test(test_recordingcontrol SOURCES test_recordingcontrol.cpp LIBS recindexer_testlibrary)
