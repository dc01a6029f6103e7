# A bus loss after the event declarations have completed, inside the
# start-up window: senders do not wait.
recindexer_add_test(test_declarationloss SOURCES test_declarationloss.cpp LIBS recindexer_testlibrary)
