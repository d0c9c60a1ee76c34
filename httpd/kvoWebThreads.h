// kvoWebThreads: the threaded HTTP/1.0 server framework. The listener and its handler value
// (HttpListener.h), the accept path with its connection threads (ConnectionPool.h), one
// connection's exchange (HttpConnection.h), the built-in routes (HttpRoutes.h) and the classes a
// server subclasses (HttpServerClasses.h).
#pragma once

#include "httpd/ConnectionPool.h"
#include "httpd/HttpConnection.h"
#include "httpd/HttpDaemonSettings.h"
#include "httpd/HttpListener.h"
#include "httpd/HttpRoutes.h"
#include "httpd/HttpServerClasses.h"
