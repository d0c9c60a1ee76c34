ql_test(puny_test puny_test.cpp LIBS phishing)
ql_test(qxNeedleSet_test qxNeedleSet_test.cpp LIBS phishing)
ql_test(qxPhishing_test qxPhishing_test.cpp THREADED LIBS phishing)

if(NOT WIN32)
  # The qlcheck command line: arguments, standard input, help and errors.
  add_test(NAME qlcheck_cli COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/qlcheck_test.sh $<TARGET_FILE:qlcheck>)
  set_tests_properties(qlcheck_cli PROPERTIES LABELS unit)
endif()

# qlcheck explain against the engine: the same answers, and the list entries and analysis steps
# behind them.
ql_test(QlExplain_test QlExplain_test.cpp LIBS tools)
