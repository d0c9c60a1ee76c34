# The phishing analysis, its needle sets and the Punycode decoder.
ql_test(Punycode_test Punycode_test.cpp LIBS phishing)
ql_test(NeedleSet_test NeedleSet_test.cpp LIBS phishing)
ql_test(SpoofingAnalysis_test SpoofingAnalysis_test.cpp THREADED LIBS phishing)
