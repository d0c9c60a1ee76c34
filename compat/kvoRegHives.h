// kvoRegHives: the registration of the program's event-log source (EventLogSource.h).
#pragma once

#include "compat/EventLogSource.h"
