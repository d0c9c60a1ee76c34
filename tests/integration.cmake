# Black-box tests of the real program: started on a free loopback port with scratch folders and
# driven over raw sockets and curl (Linux).
if(NOT WIN32 AND TARGET DODUDir)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(_ql_sanitized)
    if(QL_SANITIZE)
      set(_ql_sanitized --sanitized)
    endif()
    add_test(NAME server_integration
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/integration/server_test.py
                     --bin $<TARGET_FILE_DIR:DODUDir> ${_ql_sanitized})
    set_tests_properties(server_integration PROPERTIES LABELS "integration" TIMEOUT 900)
    # A short soak: mixed load, list replacements and appends, silent connections and slow
    # "/log" readers at once; every answer given, none a 500, the counters equal to the
    # detections answered, descriptors and threads back where they started.
    add_test(NAME soak_short COMMAND ${CMAKE_COMMAND} -E env DURATION=40 LINES=20000 CLIENTS=8
                                     CHECK_MEMORY=0 ${PROJECT_SOURCE_DIR}/bench/soak.sh
                                     $<TARGET_FILE_DIR:DODUDir>)
    set_tests_properties(soak_short PROPERTIES LABELS "integration" TIMEOUT 600)
  endif()
endif()

# The include graph and the link graph against the table in the README's layout section.
# The link graph of our own libraries and programs, for the same test: one line per target,
# "target: the targets it links", written when the build is configured.
set(_ql_link_graph "")
foreach(_t platform platform_testing platform_http ascii_text support crypto phishing httpd
           webtest_engine webtest service command_line tools squid_helper DODUDir wqltool qlcheck qlreg qlsquid)
  if(TARGET ${_t})
    get_target_property(_libs ${_t} LINK_LIBRARIES)
    if(NOT _libs)
      set(_libs "")
    endif()
    string(REPLACE ";" " " _libs "${_libs}")
    string(APPEND _ql_link_graph "${_t}: ${_libs}\n")
  endif()
endforeach()
file(WRITE "${PROJECT_BINARY_DIR}/link_graph.txt" "${_ql_link_graph}")
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME layering COMMAND ${Python3_EXECUTABLE}
                                 ${CMAKE_CURRENT_SOURCE_DIR}/layering_test.py ${PROJECT_SOURCE_DIR}
                                 ${PROJECT_BINARY_DIR}/link_graph.txt)
  set_tests_properties(layering PROPERTIES LABELS "unit")
  # The Markdown files: fences closed, headings in order, links to files and headings that exist.
  add_test(NAME markdown_lint COMMAND ${Python3_EXECUTABLE}
                                      ${CMAKE_CURRENT_SOURCE_DIR}/markdown_lint.py ${PROJECT_SOURCE_DIR})
  set_tests_properties(markdown_lint PROPERTIES LABELS "unit")
endif()

# List feeds against nginx (Debian's nginx-light): started by the test on a free loopback port
# with a scratch configuration, serving the feed files that wqltool update fetches into the
# real service's Includes folder.
if(NOT WIN32 AND TARGET DODUDir AND TARGET wqltool)
  find_program(QL_NGINX nginx PATHS /usr/sbin /sbin)
  if(QL_NGINX)
    ql_python_test(feeds_nginx integration/feeds_test.py LABEL feeds TIMEOUT 600
                   ENVIRONMENT "PATH=/usr/sbin:/sbin:$ENV{PATH}"
                   ARGS --bin $<TARGET_FILE_DIR:DODUDir>
                        --data ${CMAKE_CURRENT_SOURCE_DIR}/data/published)
  endif()
endif()
