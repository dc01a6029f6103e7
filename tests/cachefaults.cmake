# Faults of the recording entry cache met with the whole library running:
# racing lookups and releases, a hanging indexer, group members and their
# storage, the sweep's releases and a block deletion's new start time.
recindexer_add_test(test_cachefaults SOURCES test_cachefaults.cpp LIBS recindexer_testlibrary)
