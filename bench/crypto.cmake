# List cipher throughput and key set-up, with baselines measured in the same run.
ql_executable(cipher_bench cipher_bench.cpp)
target_link_libraries(cipher_bench PRIVATE crypto benchmark::benchmark)
