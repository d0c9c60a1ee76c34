ql_test(platform_test platform_test.cpp LIBS platform)
ql_test(FolderWatch_test FolderWatch_test.cpp THREADED LIBS platform)
