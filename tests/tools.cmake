# The tools (wqltool, qlcheck, qlreg) in-process and as programs.

# wqltool's command line in-process (encrypt, decrypt, import, check), the built program as a
# subprocess, and the sample lists the build enciphers with it.
ql_test(wqltool_test wqltool_test.cpp LIBS tools)
add_dependencies(wqltool_test wqltool)
if(TARGET sample_lists)
  add_dependencies(wqltool_test sample_lists)
  target_compile_definitions(wqltool_test PRIVATE QL_SAMPLE_LISTS_BUILT)
endif()

# wqltool export in-process: the formats, the entries skipped, repeats.
ql_test(ListExport_test ListExport_test.cpp LIBS tools)

# qlcheck explain against the engine: the same answers, and the list entries and analysis steps
# behind them.
ql_test(QlExplain_test QlExplain_test.cpp LIBS tools)

if(NOT WIN32)
  # The command lines of qlcheck (arguments, standard input, help and errors) and qlreg (query,
  # set, delete, list, errors, default store location).
  add_test(NAME qlcheck_cli COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/qlcheck_test.sh $<TARGET_FILE:qlcheck>)
  add_test(NAME qlreg_cli COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/qlreg_test.sh $<TARGET_FILE:qlreg>)
  set_tests_properties(qlcheck_cli qlreg_cli PROPERTIES LABELS unit)
endif()

# The manual's import examples, run as written from a folder laid out as the source tree.
if(NOT WIN32 AND TARGET wqltool)
  ql_python_test(manual_import_examples integration/manual_import_test.py LABEL unit
                 ARGS --bin $<TARGET_FILE_DIR:wqltool> --source ${PROJECT_SOURCE_DIR})
endif()

# wqltool export through the resolvers people run (Unbound, dnsmasq), started by the test itself
# on free loopback ports with scratch folders (no system service), against qlcheck's answers.
if(NOT WIN32 AND TARGET wqltool AND TARGET qlcheck)
  ql_python_test(resolver_export network/resolver_test.py LABEL network TIMEOUT 600
                 ARGS --bin $<TARGET_FILE_DIR:wqltool>)
endif()
