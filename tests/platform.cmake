# The platform facilities.
ql_test(platform_test platform_test.cpp LIBS platform)
ql_test(FolderWatch_test FolderWatch_test.cpp THREADED LIBS platform)
ql_test(socket_test Socket_test.cpp THREADED LIBS platform)
ql_test(main_thread_tasks_test MainThreadTasks_test.cpp THREADED LIBS platform)

# The registry facility (the POSIX store, or the system registry): values, counters, and counts
# from other processes.
ql_executable(registry_counter_helper registry_counter_helper.cpp)
target_link_libraries(registry_counter_helper PRIVATE platform)
ql_test(registry_test registry_test.cpp THREADED SYSTEM_REGISTRY LIBS platform)
add_dependencies(registry_test registry_counter_helper)
if(NOT WIN32)
  # A counting process killed with SIGKILL leaves a store that opens and holds every count that
  # had returned.
  add_test(NAME registry_survives_sigkill
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/registry_sigkill_test.sh
                   $<TARGET_FILE:registry_counter_helper>)
  set_tests_properties(registry_survives_sigkill PROPERTIES LABELS unit)
endif()
