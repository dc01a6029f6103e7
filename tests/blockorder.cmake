# The order of a recording's block list under any arrival order, removals
# and purges.
recindexer_add_test(test_blockorder SOURCES test_blockorder.cpp LIBS recindexer_internal)
