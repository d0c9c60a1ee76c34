// Fetching one resource over HTTP(S) or from a file:// address, bounded in time, size and
// redirects, with a conditional request so that an unchanged resource costs one small exchange.
// The POSIX side is libcurl (library platform_http, which only the list feed tools link);
// HTTPS is verified against the system's certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Status.h"

namespace ql::platform {

struct HttpFetchLimits {
  long connectTimeoutSeconds = 15;        // to set up the connection (TLS included)
  long timeoutSeconds = 300;              // for the whole exchange
  std::uint64_t maxBytes = 128ull << 20;  // largest body taken; a larger one fails the fetch
  long maxRedirects = 5;
};

struct HttpFetchRequest {
  std::string url;  // http://, https:// or file://; any other scheme fails
  // What the last good fetch said about its copy; sent as If-None-Match and If-Modified-Since
  // when given (a file:// fetch always reads the file: only its bytes tell a change).
  std::string etag;
  std::optional<std::int64_t> modifiedTime;  // seconds since 1970 (UTC)
  std::string userAgent;
  HttpFetchLimits limits;
};

struct HttpFetchResult {
  // Not ok when the exchange failed: no connection, a time-out, a body larger than the limit
  // (or announced so), a certificate that does not verify, a body shorter than announced, too
  // many redirects, a file:// address that names no regular file.
  Status status;
  long httpCode = 0;                         // the final answer's status code (0 for file://)
  bool notModified = false;                  // the answer was 304: the copy named is current
  std::string body;                          // the bytes of a 200 answer (or of the file)
  std::string etag;                          // the answer's ETag, as sent
  std::optional<std::int64_t> modifiedTime;  // the answer's Last-Modified
  std::optional<std::int64_t> dateTime;      // the answer's Date (when it was made)
  std::string contentType;
};

// One fetch at a time per fetcher; separate fetchers may work on separate threads.
class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  virtual HttpFetchResult Fetch(const HttpFetchRequest& request) = 0;
};

// The system's fetcher (libcurl on POSIX); never null.
std::unique_ptr<HttpFetcher> MakeHttpFetcher();

}  // namespace ql::platform
