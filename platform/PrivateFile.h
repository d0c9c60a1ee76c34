// A new file that only its owner may read: for secrets such as a signing key.
#pragma once

#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ql::platform {

// Creates path with the bytes, readable and writable by the owner alone (POSIX mode 0600; on
// Windows a new file under the folder's inherited access). Fails, leaving the file as it was,
// when anything exists at path already, so that a key is never overwritten by accident.
Status WriteNewPrivateFile(const std::string& path, std::string_view bytes);

}  // namespace ql::platform
