# The service framework and the service host.
ql_test(ServiceFramework_test ServiceFramework_test.cpp THREADED LIBS service)
