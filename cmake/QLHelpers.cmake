# Common settings for every target of ours: warnings as errors, and the Windows API level.
function(ql_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # clang checks what the locks guard (platform/Mutex.h); gcc has no such analysis.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  # GCC 12 reports -Wrestrict inside libstdc++'s string concatenation at -O2 where no overlap
  # can occur (GCC bug 105329); that diagnostic alone is not fatal there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-restrict)
  endif()
  if(WIN32)
    target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  endif()
endfunction()

# A static library named after its folder; its headers are included as "folder/Name.h".
function(ql_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  ql_target_defaults(${name})
endfunction()

# A program of ours. QL_VERSION is the one version number of the build (project VERSION), which
# every program prints for --version.
function(ql_executable name)
  add_executable(${name} ${ARGN})
  ql_target_defaults(${name})
  target_compile_definitions(${name} PRIVATE QL_VERSION="${PROJECT_VERSION}")
endfunction()

# A folder's library: every .cpp of the folder (and of its posix/ or win32/ side, when it has
# one), linked PUBLIC to the folders it builds on. Adding a module is adding its file pair.
# QL_FOLDER_EXCLUDE, when set, is a regular expression of sources left out.
function(ql_folder_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    file(GLOB side CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win32/*.cpp)
  else()
    file(GLOB side CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cpp)
  endif()
  list(APPEND sources ${side})
  if(QL_FOLDER_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${QL_FOLDER_EXCLUDE}")
  endif()
  if(sources)
    ql_library(${name} ${sources})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# Every <area>.cmake file of the current folder, so that each area keeps its own list of tests,
# tools, benchmarks or fuzz targets.
macro(ql_include_area_files)
  file(GLOB _ql_area_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_f ${_ql_area_files})
    include(${_f})
  endforeach()
endmacro()

# The build's version number, also as a file for the packaging scripts (scripts/package.sh).
file(WRITE "${PROJECT_BINARY_DIR}/VERSION" "${PROJECT_VERSION}\n")
