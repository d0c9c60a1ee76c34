// kvoFilesPathsSolve: the symbolic names of the machine's well-known folders (PathVariables.h).
#pragma once

#include "compat/PathVariables.h"
