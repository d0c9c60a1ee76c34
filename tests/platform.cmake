ql_test(platform_test platform_test.cpp LIBS platform)
ql_test(FolderWatch_test FolderWatch_test.cpp THREADED LIBS platform)
ql_test(socket_test Socket_test.cpp THREADED LIBS platform)
ql_test(main_thread_tasks_test MainThreadTasks_test.cpp THREADED LIBS platform)
