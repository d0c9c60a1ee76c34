ql_test(kvoSapphire2_test kvoSapphire2_test.cpp LIBS crypto)
ql_test(ListCipher_test ListCipher_test.cpp LIBS crypto)

# wqltool's command line in-process (encrypt, decrypt, import, check), the built program as a
# subprocess, and the sample lists the build enciphers with it.
ql_test(wqltool_test wqltool_test.cpp LIBS tools)
add_dependencies(wqltool_test wqltool)
if(TARGET sample_lists)
  add_dependencies(wqltool_test sample_lists)
  target_compile_definitions(wqltool_test PRIVATE QL_SAMPLE_LISTS_BUILT)
endif()

# The list feeds (Linux: the Windows build has none): the feeds file, signatures, the update's
# decisions over a table of answers.
if(NOT WIN32)
  ql_test(feeds_test Feeds_test.cpp LIBS tools)
endif()
