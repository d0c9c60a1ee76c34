ql_test(ListIndex_test ListIndex_test.cpp LIBS webtest)
ql_test(qorvWebTestLists_test qorvWebTestLists_test.cpp THREADED SYSTEM_REGISTRY LIBS webtest)
