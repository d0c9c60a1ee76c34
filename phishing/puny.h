// puny: the Punycode decoder for international host labels (Punycode.h).
#pragma once

#include "phishing/Punycode.h"
