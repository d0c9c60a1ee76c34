# libFuzzer target of the whole exchange: raw bytes through framing, routing and the engine.
ql_executable(webtest_exchange_fuzz webtest_exchange_fuzz.cpp)
target_link_libraries(webtest_exchange_fuzz PRIVATE webtest)
target_include_directories(webtest_exchange_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(webtest_exchange_fuzz PRIVATE -fsanitize=fuzzer)
