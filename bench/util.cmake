# Cost of identifier creation beside its floor (local time and formatting).
add_executable(bench_identifiers bench_identifiers.cpp)
target_link_libraries(bench_identifiers PRIVATE recindexer_internal benchmark::benchmark recindexer_options)
