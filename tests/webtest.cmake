ql_test(ListIndex_test ListIndex_test.cpp LIBS webtest_engine)
ql_test(qorvWebTestLists_test qorvWebTestLists_test.cpp THREADED SYSTEM_REGISTRY LIBS webtest_engine)
ql_test(CompactLists_test CompactLists_test.cpp LIBS webtest)
