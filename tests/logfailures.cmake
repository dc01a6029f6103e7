# The harness's own rule that an uncaptured warning or critical fails a test:
# a binary of cases that break it or keep it, run by test_logfailures.
add_executable(logfailures_cases logfailures_cases.cpp)
target_link_libraries(logfailures_cases PRIVATE recindexer_testsupport PkgConfig::GLIB recindexer_options)

recindexer_add_test(test_logfailures SOURCES test_logfailures.cpp)
add_dependencies(test_logfailures logfailures_cases)
target_compile_definitions(test_logfailures PRIVATE RECTEST_LOGFAILURES_CASES="$<TARGET_FILE:logfailures_cases>")
