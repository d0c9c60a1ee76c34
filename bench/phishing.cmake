# Phishing analysis verdicts per second, against the literal percent decoder in the same run.
ql_executable(phishing_bench phishing_bench.cpp)
target_link_libraries(phishing_bench PRIVATE phishing benchmark::benchmark)
