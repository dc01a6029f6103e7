# The table of shared texts alone, and the texts that recordings share
# hammered from many recorder threads through the library.
recindexer_add_test(test_sharedtext SOURCES test_sharedtext.cpp LIBS recindexer_internal)
recindexer_add_test(test_sharedtexthammer SOURCES test_sharedtexthammer.cpp LIBS recindexer_testlibrary)
