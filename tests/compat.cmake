# What the program keeps for other software: thread-utility objects and named events, the path
# variables.
ql_executable(named_event_probe NamedEventProbe.cpp)
target_link_libraries(named_event_probe PRIVATE compat)
ql_test(ThreadObjects_test ThreadObjects_test.cpp LIBS compat platform_testing)
add_dependencies(ThreadObjects_test named_event_probe)
ql_test(PathVariables_test PathVariables_test.cpp LIBS compat)
