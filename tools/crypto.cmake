# wqltool: list files in and out of their enciphered form. Its command line lives in
# WqlTool.cpp so that the tests can run it in-process too.
ql_executable(wqltool wqltool.cpp WqlTool.cpp)
target_link_libraries(wqltool PRIVATE crypto platform)
target_include_directories(wqltool PRIVATE ${PROJECT_SOURCE_DIR})
