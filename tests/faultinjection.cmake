# Faults injected around the running library, each a table of fault and
# expected outcome: the indexer absent, hanging, failing or restarting
# (also in the middle of a block walk, and under a recorder that must go
# on writing), the bus daemon gone and back,
# storages that turn read-only, vanish or fill up (tmpfs where the machine
# allows mounting), and the volume lock held by another process.
recindexer_add_test(test_faultinjection SOURCES test_faultinjection.cpp LIBS recindexer_testlibrary)
