# Faults of the exported API met by real callers: group block names under
# concurrent member switches, missing handles, failures that must not read
# as success, invalid times; the whole library against the scripted
# services on the private bus.
recindexer_add_test(test_apifaults SOURCES test_apifaults.cpp LIBS recindexer_testlibrary)
