# The recording event producer and its senders, with events captured on the
# private bus and recordings on a scripted, ready storage.
recindexer_add_test(test_events SOURCES test_events.cpp LIBS recindexer_teststoragefixture)
