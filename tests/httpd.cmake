# The socket facility, the main thread's task loop and the HTTP daemon framework.
ql_test(socket_test Socket_test.cpp THREADED LIBS platform)
ql_test(main_thread_tasks_test MainThreadTasks_test.cpp THREADED LIBS platform)
ql_test(kvoWebThreads_test kvoWebThreads_test.cpp THREADED LIBS httpd)
