ql_test(kvoSapphire2_test kvoSapphire2_test.cpp LIBS crypto)
ql_test(ListCipher_test ListCipher_test.cpp LIBS crypto)
ql_test(kvoIntegrityCheck_test kvoIntegrityCheck_test.cpp LIBS httpd)
