# libFuzzer targets of the phishing heuristics. fuzz/run.sh builds and runs every *_fuzz target.
foreach(_name phishing_spoof_fuzz phishing_percent_decode_fuzz phishing_puny_fuzz)
  ql_executable(${_name} ${_name}.cpp)
  target_link_libraries(${_name} PRIVATE phishing)
  target_include_directories(${_name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
endforeach()
