# The support modules: registry access, the ASCII text helpers.
ql_test(AsciiText_test AsciiText_test.cpp LIBS ascii_text)
ql_test(kvoRegistry_test kvoRegistry_test.cpp LIBS support)
