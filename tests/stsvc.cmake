# The storage service client and the settings file reader, against a scripted
# storage service on the private bus.
add_library(recindexer_teststorage STATIC support/storage_service.cpp)
target_link_libraries(recindexer_teststorage PUBLIC recindexer_testsupport PkgConfig::GLIB PRIVATE recindexer_options)

recindexer_add_test(test_stsvc SOURCES test_stsvc.cpp LIBS stsvc recindexer_teststorage)
recindexer_add_test(test_cfgfile SOURCES test_cfgfile.cpp LIBS cfgfile)
