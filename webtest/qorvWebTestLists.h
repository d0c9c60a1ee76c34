// qorvWebTestLists: the address test engine, `TWebAddressTest`, with the folder its list files
// are read from (`ListBaseDir`), declared in WebAddressTest.h.
#pragma once

#include "webtest/WebAddressTest.h"
