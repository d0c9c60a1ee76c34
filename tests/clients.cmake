# qlsquid's protocol in-process: request lines, answers, fail modes, channels side by side.
if(TARGET squid_helper)
  ql_test(SquidHelper_test SquidHelper_test.cpp THREADED LIBS squid_helper)
endif()
