# Registry facility and the registry-access support module.
ql_executable(registry_counter_helper registry_counter_helper.cpp)
target_link_libraries(registry_counter_helper PRIVATE platform)

ql_test(registry_test registry_test.cpp THREADED SYSTEM_REGISTRY LIBS platform)
add_dependencies(registry_test registry_counter_helper)
ql_test(kvoRegistry_test kvoRegistry_test.cpp LIBS support)

if(NOT WIN32)
  # A counting process killed with SIGKILL leaves a store that opens and holds every count that
  # had returned.
  add_test(NAME registry_survives_sigkill
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/registry_sigkill_test.sh
                   $<TARGET_FILE:registry_counter_helper>)
  # The qlreg command line: query, set, delete, list, errors, default store location.
  add_test(NAME qlreg_cli COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/qlreg_test.sh $<TARGET_FILE:qlreg>)
  set_tests_properties(registry_survives_sigkill qlreg_cli PROPERTIES LABELS unit)
endif()
