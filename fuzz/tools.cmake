# libFuzzer targets of the tools: the list importers' source parsers and the list builder, the
# resolver export, and the feeds-file parser.
foreach(_name wqltool_import_fuzz wqltool_export_fuzz feeds_file_fuzz)
  ql_executable(${_name} ${_name}.cpp)
  target_link_libraries(${_name} PRIVATE tools)
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
endforeach()
