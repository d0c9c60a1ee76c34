# The HTTP daemon framework and the identity proof.
ql_test(kvoWebThreads_test kvoWebThreads_test.cpp THREADED LIBS httpd)
ql_test(kvoIntegrityCheck_test kvoIntegrityCheck_test.cpp LIBS httpd)
