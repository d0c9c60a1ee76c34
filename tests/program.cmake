ql_test(ProgramSettings_test ProgramSettings_test.cpp LIBS service)
