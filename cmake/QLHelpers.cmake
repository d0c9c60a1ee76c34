# Common settings for every target of ours: warnings as errors, and the Windows API level.
function(ql_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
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

# A program of ours.
function(ql_executable name)
  add_executable(${name} ${ARGN})
  ql_target_defaults(${name})
endfunction()
