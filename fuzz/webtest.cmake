# libFuzzer targets of the list engine and of the whole exchange.
# The engine against the plain scans over random lists, loads and reloads.
ql_executable(engine_differential_fuzz engine_differential_fuzz.cpp)
target_link_libraries(engine_differential_fuzz PRIVATE webtest_engine)
target_include_directories(engine_differential_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(engine_differential_fuzz PRIVATE -fsanitize=fuzzer)
# Raw bytes through framing, routing and the engine.
ql_executable(webtest_exchange_fuzz webtest_exchange_fuzz.cpp)
target_link_libraries(webtest_exchange_fuzz PRIVATE webtest)
target_include_directories(webtest_exchange_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(webtest_exchange_fuzz PRIVATE -fsanitize=fuzzer)
# The exceptions' table of hosts against the plain scan of their entries.
ql_executable(exceptions_differential_fuzz exceptions_differential_fuzz.cpp)
target_link_libraries(exceptions_differential_fuzz PRIVATE webtest_engine)
target_include_directories(exceptions_differential_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(exceptions_differential_fuzz PRIVATE -fsanitize=fuzzer)
