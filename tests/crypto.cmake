# The cipher and hash family, and the list file cipher.
ql_test(SapphireCipher_test SapphireCipher_test.cpp LIBS crypto)
ql_test(ListCipher_test ListCipher_test.cpp LIBS crypto)
ql_test(Sha1_test Sha1_test.cpp LIBS crypto)
ql_test(Fnv1a_test Fnv1a_test.cpp LIBS crypto)
