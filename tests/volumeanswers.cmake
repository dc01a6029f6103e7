# The volume manager's storage questions asked from threads that keep
# their snapshot of the answers, while reports change them.
recindexer_add_test(test_volumeanswers SOURCES test_volumeanswers.cpp LIBS recindexer_teststoragefixture)
