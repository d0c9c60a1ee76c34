# What the program keeps for other software: thread-utility objects and named events, the path
# variables.
ql_executable(named_event_probe NamedEventProbe.cpp)
target_link_libraries(named_event_probe PRIVATE compat)
ql_test(kvoThreads_test kvoThreads_test.cpp LIBS compat platform_testing)
add_dependencies(kvoThreads_test named_event_probe)
ql_test(kvoFilesPathsSolve_test kvoFilesPathsSolve_test.cpp LIBS compat)
