# Planted links, unclean identifiers and file systems that cannot take a
# write, against the whole library. Mounts tmpfs and loop images where the
# machine allows it (as root) and skips those cases elsewhere.
recindexer_add_test(test_hostilepaths SOURCES test_hostilepaths.cpp LIBS recindexer_testlibrary)
