# Players' time navigation: block iterators and time range conversion,
# against the scripted indexer service on the private bus.
recindexer_add_test(test_blockiter SOURCES test_blockiter.cpp LIBS recindexer_internal recindexer_testindexer)
recindexer_add_test(test_convertrange SOURCES test_convertrange.cpp LIBS recindexer_internal recindexer_testindexer)
