# Against the peers that people already run, started by the tests themselves on free loopback
# ports with scratch folders (no system service): wqltool export through Unbound, and qlsquid
# through Squid with the real service.
if(NOT WIN32 AND TARGET wqltool AND TARGET qlcheck)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME resolver_export
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/network/resolver_test.py
                     --bin $<TARGET_FILE_DIR:wqltool>)
    set_tests_properties(resolver_export PROPERTIES LABELS "network" TIMEOUT 600)
  endif()
endif()
if(NOT WIN32 AND TARGET DODUDir AND TARGET qlsquid)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    # qlsquid wants DODUDir and the sample lists beside it.
    add_test(NAME squid_helper
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/network/squid_test.py
                     --bin $<TARGET_FILE_DIR:qlsquid>)
    set_tests_properties(squid_helper PROPERTIES LABELS "network" TIMEOUT 600)
  endif()
endif()
