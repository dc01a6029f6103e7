# Lifetimes and stalls of the whole library: clean-up while storage set-ups
# complete, storage questions while the job queue is held, event
# declarations that never complete, jobs outside the pool at clean-up, and
# clean-up from a library callback.
recindexer_add_test(test_lifefaults SOURCES test_lifefaults.cpp LIBS recindexer_testlibrary)
