// The fetcher over libcurl: one easy handle per fetcher, protocols limited to http, https and
// file (redirects to http and https only), TLS verified with the system's certificate store.
#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <string_view>

#include "platform/HttpFetch.h"

namespace ql::platform {
namespace {

std::once_flag gCurlInit;

struct Transfer {
  std::string* body = nullptr;
  std::uint64_t maxBytes = 0;
  bool tooLarge = false;
  std::string etag;
  std::string contentType;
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
  } else if (HeaderIs(line, "etag")) {
    t->etag = HeaderValue(line);
  } else if (HeaderIs(line, "content-type")) {
    t->contentType = HeaderValue(line);
  }
  return size * count;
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

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,file");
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
    if (request.modifiedTime) {
      curl_easy_setopt(h, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
      curl_easy_setopt(h, CURLOPT_TIMEVALUE_LARGE, static_cast<curl_off_t>(*request.modifiedTime));
    }

    const CURLcode rc = curl_easy_perform(h);
    if (headers) curl_slist_free_all(headers);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    result.httpCode = code;
    if (rc != CURLE_OK) {
      std::string text = t.tooLarge ? "larger than the limit of " +
                                          std::to_string(request.limits.maxBytes) + " bytes"
                         : errorText[0] ? std::string(errorText)
                                        : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_FILESIZE_EXCEEDED)
        text = "larger than the limit of " + std::to_string(request.limits.maxBytes) + " bytes";
      result.status = Status::Error(text, static_cast<long>(rc));
      result.body.clear();
      return result;
    }
    long unmet = 0;
    curl_easy_getinfo(h, CURLINFO_CONDITION_UNMET, &unmet);
    result.notModified = code == 304 || unmet != 0;
    curl_off_t fileTime = -1;
    if (curl_easy_getinfo(h, CURLINFO_FILETIME_T, &fileTime) == CURLE_OK && fileTime >= 0)
      result.modifiedTime = static_cast<std::int64_t>(fileTime);
    result.etag = std::move(t.etag);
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
