# Time values, identifiers and storage paths.
recindexer_add_test(test_timeval SOURCES test_timeval.cpp LIBS recindexer_internal)
recindexer_add_test(test_identifiers SOURCES test_identifiers.cpp LIBS recindexer_internal)
