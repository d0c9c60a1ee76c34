# The service framework and the service host.
ql_test(ServiceFramework_test ServiceFramework_test.cpp THREADED LIBS service)

ql_executable(service_host_probe ServiceHostProbe.cpp)
target_link_libraries(service_host_probe PRIVATE service)
ql_test(ServiceHost_test ServiceHost_test.cpp THREADED LIBS service platform_testing)
add_dependencies(ServiceHost_test service_host_probe)

# Drives an installed service through the system's service manager (the Windows cycle in CI).
ql_executable(service_control_probe ServiceControlProbe.cpp)
target_link_libraries(service_control_probe PRIVATE platform)

# The program's settings: options, defaults, help text.
ql_test(ProgramSettings_test ProgramSettings_test.cpp LIBS service)
