// kvoThreads: the thread-utility module's process-wide synchronisation objects and named events
// (ThreadObjects.h).
#pragma once

#include "compat/ThreadObjects.h"
