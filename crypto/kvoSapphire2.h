// kvoSapphire2: the hash family (HashFamily.h) and the Sapphire II stream cipher with which the
// list files are enciphered (SapphireCipher.h).
#pragma once

#include "crypto/HashFamily.h"
#include "crypto/SapphireCipher.h"
#include "crypto/SapphireState.h"
