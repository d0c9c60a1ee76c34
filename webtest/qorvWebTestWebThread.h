// qorvWebTestWebThread: the address-test server, the HTTP framework's classes bound to the
// address test engine (WebTestHandler.h).
#pragma once

#include "webtest/WebTestHandler.h"
