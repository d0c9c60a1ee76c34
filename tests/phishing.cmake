# The phishing analysis, its needle sets and the Punycode decoder.
ql_test(puny_test puny_test.cpp LIBS phishing)
ql_test(NeedleSet_test NeedleSet_test.cpp LIBS phishing)
ql_test(qxPhishing_test qxPhishing_test.cpp THREADED LIBS phishing)
