# The recording model: entries and their metafile, blocks and the block set,
# against a live volume manager on scratch directories, with the recording
# events captured on the private bus.
recindexer_add_test(test_recordingentry SOURCES test_recordingentry.cpp LIBS recindexer_teststoragefixture)
recindexer_add_test(test_recordingblockentry SOURCES test_recordingblockentry.cpp LIBS recindexer_teststoragefixture)
recindexer_add_test(test_blockset SOURCES test_blockset.cpp LIBS recindexer_teststoragefixture)
