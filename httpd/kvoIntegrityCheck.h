// kvoIntegrityCheck: the identity proof by which a local client recognises the genuine service.
#pragma once

#include "httpd/IdentityProof.h"
