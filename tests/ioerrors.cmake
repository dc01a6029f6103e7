# Every system call of a metafile write failed in turn (I/O error, full
# disk, short write) through the writer's call table, for each exported
# operation that writes a metafile, with the whole library running against
# the scripted services.
recindexer_add_test(test_ioerrors SOURCES test_ioerrors.cpp LIBS recindexer_testlibrary)
