# The event service stand-in, with a helper program that publishes from a
# second process.
add_executable(evsvc_publisher evsvc_publisher.cpp)
target_link_libraries(evsvc_publisher PRIVATE evsvc recindexer_options)

recindexer_add_test(test_evsvc SOURCES test_evsvc.cpp LIBS evsvc)
target_compile_definitions(test_evsvc PRIVATE EVSVC_PUBLISHER="$<TARGET_FILE:evsvc_publisher>")
add_dependencies(test_evsvc evsvc_publisher)
