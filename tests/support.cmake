# The support modules: registry access, the ASCII text helpers.
ql_test(AsciiText_test AsciiText_test.cpp LIBS ascii_text)
ql_test(RegistryAccess_test RegistryAccess_test.cpp LIBS support)

# How every program reads its command line and says misuse.
ql_test(CommandLine_test CommandLine_test.cpp LIBS command_line)
