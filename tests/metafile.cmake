# The metafile writer, against the live volume manager, the scripted storage
# service and real files. The full 30 s lock time-out runs as a test of its
# own, in parallel with the rest.
recindexer_add_test(test_metafile SOURCES test_metafile.cpp LIBS recindexer_teststoragefixture)
set_tests_properties(test_metafile PROPERTIES ENVIRONMENT "GTEST_FILTER=-MetafileLockTimeout.*")
add_test(NAME test_metafile_lock_timeout COMMAND test_metafile --gtest_filter=MetafileLockTimeout.*)
set_tests_properties(test_metafile_lock_timeout PROPERTIES TIMEOUT 300)
