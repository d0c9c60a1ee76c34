# Registry store: counter increments against a read and a plain write of the same store.
ql_executable(registry_bench registry_bench.cpp)
target_link_libraries(registry_bench PRIVATE platform benchmark::benchmark)
