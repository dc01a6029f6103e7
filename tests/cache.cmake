# The recording entry cache and its deletion listener, against a scripted
# indexer service, real deletion events on the private bus and a live volume
# manager on scratch directories.
recindexer_add_test(test_recordingentrycache SOURCES test_recordingentrycache.cpp
  LIBS recindexer_testindexer recindexer_teststoragefixture)
recindexer_add_test(test_deletionlistener SOURCES test_deletionlistener.cpp
  LIBS recindexer_testindexer recindexer_teststoragefixture)
