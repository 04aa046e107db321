/*
 * Performs one blocking HTTP request per call, through libcurl functions resolved at run time into
 * a table the whole process shares. Do sets up a fresh easy handle and gives curl a Transfer on
 * its own stack; while easy_perform runs, the two callbacks use it to fill the response or stream
 * the body. No handle is reused, so options do not carry over between requests. A failed library
 * load comes back from Do as an error.
 */
#include "httpc/httpc.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>

#include <memory>
#include <mutex>

#include "lazyload/lazyload.h"

namespace orvane::httpc {
namespace {

// libcurl's functions, taken from the library when the first request is made
// (see lazyload.h).
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// F is deduced from the table field, so name must be the function that field was declared from; a
// mismatch would compile and then call through the wrong signature.
template <typename F>
errors::Status take(F& out, const char* name) {
  auto f = lazyload::Symbol(lazyload::Library::kCurl, name);
  if (!f) return tl::unexpected(f.error());
  out = reinterpret_cast<F>(*f);
  return {};
}

const errors::Result<Curl>& loadCurl() {
  // Initialised once even when threads race here, so global_init runs a single time. A failed load
  // is kept too: later calls get the same error without another try.
  static const errors::Result<Curl> curl = []() -> errors::Result<Curl> {
    Curl c{};
    for (auto st : {take(c.global_init, "curl_global_init"), take(c.easy_init, "curl_easy_init"),
                    take(c.easy_cleanup, "curl_easy_cleanup"), take(c.easy_setopt, "curl_easy_setopt"),
                    take(c.easy_perform, "curl_easy_perform"), take(c.easy_getinfo, "curl_easy_getinfo"),
                    take(c.easy_strerror, "curl_easy_strerror"), take(c.slist_append, "curl_slist_append"),
                    take(c.slist_free_all, "curl_slist_free_all")})
      if (!st) return tl::unexpected(st.error());
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return curl;
}

// The user pointer of both callbacks. It borrows the request and the response, which must outlive
// easy_perform; aborted tells a stop asked for by on_body from a real write failure.
struct Transfer {
  const Request* req;
  Response* resp;
  bool aborted = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->aborted = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    return len;
  }
  t->resp->body.append(data, len);
  return len;
}

// Curl passes one header line per call, without a terminating null. "Content-Type: text/html\r\n"
// is stored as "Content-Type" and "text/html"; the blank line that ends the headers has no colon
// and is skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // A new status line (after a redirect or a 100 Continue) starts a new header set.
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  };
  t->resp->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  return len;
}

// A handle exists only after loadCurl succeeded, so its result is dereferenced unchecked.
struct CurlDeleter {
  void operator()(CURL* c) const { loadCurl()->easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { loadCurl()->slist_free_all(l); }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

errors::Result<Response> Do(const Request& req) {
  const auto& lib = loadCurl();
  if (!lib) return tl::unexpected(lib.error());
  // These locals hide the libcurl functions of the same names, so the calls below go through the
  // loaded table.
  const auto curl_easy_setopt = lib->easy_setopt;
  const auto curl_slist_append = lib->slist_append;
  std::unique_ptr<CURL, CurlDeleter> curl(lib->easy_init());
  if (!curl) return errors::Fail("curl init failed");
  CURL* c = curl.get();
  Response resp;
  Transfer t{&req, &resp};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for time-outs, which would affect the other threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (!req.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (req.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // Curl reads the body from req without copying it, and the explicit size lets it contain null
    // bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (strcasecmp(k.c_str(), "Content-Type") == 0) has_content_type = true;
    std::string line = k + ": " + v;
    // Append returns the list's head, usually the same pointer, so ownership is released first;
    // otherwise reset would free the list it has just been given.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // curl would otherwise label every body form-encoded, and ask for 100-continue.
  if (!has_content_type && !req.body.empty())
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = lib->easy_perform(c);
  // A stop asked for by on_body counts as success and still returns the status and headers
  // received.
  if (rc != CURLE_OK && !(t.aborted && rc == CURLE_WRITE_ERROR)) {
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? errors::Kind::kTimeout
                : rc == CURLE_COULDNT_CONNECT  ? errors::Kind::kUnavailable
                                               : errors::Kind::kOther;
    return errors::Fail(req.method + " " + req.url + ": " + lib->easy_strerror(rc), kind);
  }
  lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// Works byte by byte: "a b" gives "a%20b", and the two UTF-8 bytes of "é" give "%C3%A9". The
// unsigned type keeps bytes above 127 valid for isalnum and for the table index.
std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace orvane::httpc
