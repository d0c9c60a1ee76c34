# The tools' own modules (wqltool's command line with list import, check and export, qlcheck explain,
# the progress line), one library shared by the programs, their tests and the fuzz targets.
ql_library(tools WqlTool.cpp ListImport.cpp ListCheck.cpp ListExport.cpp QlExplain.cpp Progress.cpp)
target_link_libraries(tools PUBLIC webtest phishing crypto platform ql_json)

# wqltool: list files in and out of their enciphered form, imported and checked. Its command
# line lives in WqlTool.cpp so that the tests can run it in-process too.
ql_executable(wqltool wqltool.cpp)
target_link_libraries(wqltool PRIVATE tools)
