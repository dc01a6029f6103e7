# The library across restarts of the bus daemon and of the indexer, and a
# clean-up on another thread during the StopRecording dispatch.
recindexer_add_test(test_busrestart SOURCES test_busrestart.cpp LIBS recindexer_testlibrary)
