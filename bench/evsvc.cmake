# An event sent through the event service client beside the bare emit of the
# same signal body, on a private bus started by the program.
add_executable(bench_evsvc bench_evsvc.cpp)
target_link_libraries(bench_evsvc PRIVATE evsvc recindexer_testsupport benchmark::benchmark recindexer_options)
