// Files that a tool reads or makes on a user's word, where a mistake must not cost memory, a
// hang or a secret: a new file that nothing existing is overwritten by (a signing key and its
// public half), a bounded read that takes regular files only (a FIFO or a device named by
// mistake is refused at once), and a secret read only when nobody else may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ql::platform {

// Creates path with the bytes, readable and writable by the owner alone (POSIX mode 0600; on
// Windows a new file under the folder's inherited access). Fails, leaving the file as it was,
// when anything exists at path already (a symlink included, dangling or not), so that a key is
// never overwritten by accident nor written through a link.
Status WriteNewPrivateFile(const std::string& path, std::string_view bytes);

// The same for a file anyone may read (POSIX: mode 0666 less the umask).
Status WriteNewFile(const std::string& path, std::string_view bytes);

// The content of a regular file of at most maxBytes bytes. Fails, with the reason in *status
// ("not a regular file", "larger than the limit of N bytes", or the system's words), without
// reading anything when the path names a FIFO, a device or a folder, or a file announced larger
// than the limit; a file that grows while it is read fails the same way. Never blocks on a FIFO.
std::optional<std::string> ReadRegularFile(const std::string& path, std::uint64_t maxBytes,
                                           Status* status);

// ReadRegularFile for a secret: also fails (POSIX) when the file may be read or written by its
// group or by others, saying so and how to fix it; the message names no path, the caller does.
std::optional<std::string> ReadPrivateFile(const std::string& path, std::uint64_t maxBytes,
                                           Status* status);

// The texts of the refusals above, so that callers and tests can tell them apart.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline std::string LargerThanLimitText(std::uint64_t maxBytes) {
  return "larger than the limit of " + std::to_string(maxBytes) + " bytes";
}

}  // namespace ql::platform
