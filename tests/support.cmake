# The support modules: registry access.
ql_test(kvoRegistry_test kvoRegistry_test.cpp LIBS support)
