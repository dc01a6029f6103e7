# Time values, identifiers and storage paths.
recindexer_add_test(test_timeval SOURCES test_timeval.cpp LIBS recindexer_internal)
recindexer_add_test(test_identifiers SOURCES test_identifiers.cpp LIBS recindexer_internal)
# The debug-build check that a *_locked helper's caller holds its lock.
recindexer_add_test(test_lockassert SOURCES test_lockassert.cpp LIBS recindexer_internal)
