# Load: recorder and player threads through the exported API with the whole
# library running against the scripted services, under deletion events and
# storage changes, with a watchdog and a sequence-checking event consumer.
recindexer_add_test(test_load SOURCES test_load.cpp LIBS recindexer_testlibrary)
