# The support modules: registry access, thread-utility objects and named events, the event-log
# source, the path variables.
ql_test(kvoRegistry_test kvoRegistry_test.cpp LIBS support)
ql_executable(named_event_probe NamedEventProbe.cpp)
target_link_libraries(named_event_probe PRIVATE support)
ql_test(kvoThreads_test kvoThreads_test.cpp LIBS support platform_testing)
add_dependencies(kvoThreads_test named_event_probe)
ql_test(kvoFilesPathsSolve_test kvoFilesPathsSolve_test.cpp LIBS support)
