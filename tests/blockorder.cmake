# The order of a recording's block list under any arrival order, removals
# and purges.
recindexer_add_test(test_blockorder SOURCES test_blockorder.cpp LIBS recindexer_internal)
# Texts shared between blocks and their recording, and between recordings.
recindexer_add_test(test_sharedtexts SOURCES test_sharedtexts.cpp LIBS recindexer_internal)
