# The tools' own modules (wqltool's command line with list import, check and export, the feeds
# file, qlcheck explain, the progress line), one library shared by the programs, their tests and the
# fuzz targets.
#
# The list feed commands (update, keygen, sign) fetch over libcurl and check signatures with
# libsodium; Debian ships neither for MinGW-w64, so the Windows build names the commands and
# says that it has none.
set(_ql_tools_sources WqlTool.cpp ListImport.cpp ListCheck.cpp ListExport.cpp QlExplain.cpp
                      Progress.cpp FeedsFile.cpp)
if(WIN32)
  list(APPEND _ql_tools_sources FeedsCommandUnavailable.cpp)
else()
  list(APPEND _ql_tools_sources FeedsCommand.cpp FeedUpdate.cpp FeedSignature.cpp)
endif()
ql_library(tools ${_ql_tools_sources})
target_link_libraries(tools PUBLIC webtest phishing crypto platform ql_json)
target_compile_definitions(tools PRIVATE QL_VERSION="${PROJECT_VERSION}")
if(NOT WIN32)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  target_link_libraries(tools PUBLIC platform_http PkgConfig::SODIUM)
endif()

# wqltool: list files in and out of their enciphered form, imported and checked, and fed from
# published lists. Its command line lives in WqlTool.cpp so that the tests can run it
# in-process too.
ql_executable(wqltool wqltool.cpp)
target_link_libraries(wqltool PRIVATE tools)
