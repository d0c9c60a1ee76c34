ql_test(platform_test platform_test.cpp LIBS platform)
