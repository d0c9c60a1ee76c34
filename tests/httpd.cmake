# The HTTP daemon framework (the listener and connections with the exchange they run, the
# formats, the allow list, the daemon log) and the identity proof.
ql_test(HttpServer_test HttpServer_test.cpp THREADED LIBS httpd)
ql_test(HttpFormats_test HttpFormats_test.cpp LIBS httpd)
ql_test(PeerAllowList_test PeerAllowList_test.cpp LIBS httpd)
ql_test(DaemonLog_test DaemonLog_test.cpp LIBS httpd)
ql_test(IdentityProof_test IdentityProof_test.cpp LIBS httpd)
