# wqltool export in-process: the formats, the entries skipped, repeats.
ql_test(ListExport_test ListExport_test.cpp LIBS tools)
