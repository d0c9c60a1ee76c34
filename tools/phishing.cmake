# qlcheck: the service's verdicts in-process, for single URLs or whole files of them, and why.
ql_executable(qlcheck qlcheck.cpp)
target_link_libraries(qlcheck PRIVATE tools webtest_engine phishing platform)
target_include_directories(qlcheck PRIVATE ${PROJECT_SOURCE_DIR})
if(NOT WIN32)
  # The tools library brings the feeds' libcurl and libsodium, which qlcheck does not use.
  target_link_options(qlcheck PRIVATE -Wl,--as-needed)
endif()
