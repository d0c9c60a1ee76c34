# qlreg: query, set and delete registry values (the store file on POSIX).
ql_executable(qlreg qlreg.cpp)
target_link_libraries(qlreg PRIVATE platform support)
