# The socket facility, the main thread's task loop and the HTTP daemon framework.
ql_test(socket_test Socket_test.cpp THREADED LIBS platform)
