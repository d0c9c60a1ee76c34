// The fetcher over libcurl: one easy handle per fetcher, protocols limited to http and https
// (redirects too), TLS verified with the system's certificate store. A file:// address is read
// here, not by libcurl, so that only a regular file is read and a FIFO never holds the fetch.
#include <curl/curl.h>
#include <time.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/HttpFetch.h"
#include "platform/PrivateFile.h"

namespace ql::platform {
namespace {

std::once_flag gCurlInit;

struct Transfer {
  std::string* body = nullptr;
  std::uint64_t maxBytes = 0;
  bool tooLarge = false;
  std::string etag;
  std::string contentType;
  std::optional<std::int64_t> date;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body->size() + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body->append(data, n);
  return n;
}

bool HeaderIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

std::string HeaderValue(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  return std::string(v);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A redirect's headers come first; a new status line starts the next answer's set.
  if (line.rfind("HTTP/", 0) == 0) {
    t->etag.clear();
    t->contentType.clear();
    t->date.reset();
  } else if (HeaderIs(line, "date")) {
    const time_t date = curl_getdate(HeaderValue(line).c_str(), nullptr);
    if (date >= 0) t->date = static_cast<std::int64_t>(date);
  } else if (HeaderIs(line, "etag")) {
    t->etag = HeaderValue(line);
  } else if (HeaderIs(line, "content-type")) {
    t->contentType = HeaderValue(line);
  }
  return size * count;
}

// An HTTP date (RFC 9110 IMF-fixdate) for a request header; the names are fixed, not the
// locale's.
std::string HttpDate(std::int64_t seconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(seconds);
  struct tm tmv {};
  if (gmtime_r(&t, &tmv) == nullptr || tmv.tm_year < 0 || tmv.tm_year > 8099) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmv.tm_wday],
                tmv.tm_mday, kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                tmv.tm_sec);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path a file:// address names on this machine ("file:///srv/x", "file://localhost/srv/x"),
// percent escapes decoded; nothing for another host, an escaped NUL or a relative path.
std::optional<std::string> FilePath(std::string_view url) {
  url.remove_prefix(7);  // "file://"
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(url.substr(0, slash));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view path = url.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    const int hi = i + 2 < path.size() ? HexValue(path[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(path[i + 2]) : -1;
    if (lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

HttpFetchResult FetchFile(const HttpFetchRequest& request) {
  HttpFetchResult result;
  const std::optional<std::string> path = FilePath(request.url);
  if (!path) {
    result.status = Status::Error("a file:// address names a file on this machine (file:///path)");
    return result;
  }
  // No time or validator decides here: the caller compares the bytes with its copy, so that a
  // file restored with an older time is still seen as changed.
  Status status;
  std::optional<std::string> body = ReadRegularFile(*path, request.limits.maxBytes, &status);
  if (!body) {
    result.status = Status::Error(*path + ": " + status.message(), status.code());
    return result;
  }
  result.body = std::move(*body);
  return result;
}

class CurlFetcher final : public HttpFetcher {
 public:
  CurlFetcher() {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~CurlFetcher() override {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CurlFetcher(const CurlFetcher&) = delete;
  CurlFetcher& operator=(const CurlFetcher&) = delete;

  HttpFetchResult Fetch(const HttpFetchRequest& request) override {
    if (request.url.size() >= 7 && curl_strnequal(request.url.c_str(), "file://", 7) != 0)
      return FetchFile(request);
    HttpFetchResult result;
    if (!handle_) {
      result.status = Status::Error("libcurl could not be set up");
      return result;
    }
    CURL* h = handle_;
    curl_easy_reset(h);
    Transfer t;
    t.body = &result.body;
    t.maxBytes = request.limits.maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    if (!request.etag.empty())
      headers = curl_slist_append(headers, ("If-None-Match: " + request.etag).c_str());
    // Sent as a header, not as libcurl's time condition: that one also discards a 200 whose
    // Last-Modified is not newer, which a server that keeps the date of a changed body, or one
    // whose clock runs ahead, answers to a changed resource. Only a 304 means unchanged.
    if (request.modifiedTime)
      if (const std::string date = HttpDate(*request.modifiedTime); !date.empty())
        headers = curl_slist_append(headers, ("If-Modified-Since: " + date).c_str());

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.limits.maxRedirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.limits.connectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, request.limits.timeoutSeconds);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.limits.maxBytes));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl can decode
    curl_easy_setopt(h, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (!request.userAgent.empty())
      curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    const CURLcode rc = curl_easy_perform(h);
    if (headers) curl_slist_free_all(headers);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    result.httpCode = code;
    if (rc != CURLE_OK) {
      // A body announced larger than the limit (Content-Length) fails before it is read.
      const std::string text = t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED
                                   ? LargerThanLimitText(request.limits.maxBytes)
                               : errorText[0] ? std::string(errorText)
                                              : std::string(curl_easy_strerror(rc));
      result.status = Status::Error(text, static_cast<long>(rc));
      result.body.clear();
      return result;
    }
    result.notModified = code == 304;
    curl_off_t fileTime = -1;
    if (curl_easy_getinfo(h, CURLINFO_FILETIME_T, &fileTime) == CURLE_OK && fileTime >= 0)
      result.modifiedTime = static_cast<std::int64_t>(fileTime);
    result.etag = std::move(t.etag);
    result.dateTime = t.date;
    result.contentType = std::move(t.contentType);
    if (result.notModified) result.body.clear();
    return result;
  }

 private:
  CURL* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpFetcher> MakeHttpFetcher() {
  return std::make_unique<CurlFetcher>();
}

}  // namespace ql::platform
