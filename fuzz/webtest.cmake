# libFuzzer targets of the list engine.
ql_executable(engine_differential_fuzz engine_differential_fuzz.cpp)
target_link_libraries(engine_differential_fuzz PRIVATE webtest_engine)
target_include_directories(engine_differential_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(engine_differential_fuzz PRIVATE -fsanitize=fuzzer)
