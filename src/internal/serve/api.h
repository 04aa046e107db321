// The server's HTTP answers, apart from the network: the route table, the
// checks every request passes (who may publish, and how), and the calls
// themselves. Handle and Upgrade take a request as plain data, so tests can
// ask them without a socket; the HTTP session turns the network's requests
// into that data and the answers back.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/serve/policy.h"
#include "internal/serve/registry.h"
#include "internal/serve/store.h"

namespace orvane::serve {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // decoded, without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> params;  // what the route's pattern captured
  std::string body;
  bool loopback = false;  // the peer's address is a loopback address
  std::string host;       // the Host header
  std::optional<std::string> origin;  // the Origin header, when there is one
  std::string content_type;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

HttpResponse JsonError(int status, std::string_view message);
using Respond = std::function<void(HttpResponse)>;

// What a WebSocket upgrade asks for, once it passed the checks.
struct Upgrade {
  enum Role { kPublisher, kViewer, kChat } role = kViewer;
  std::string stream;
  std::string pane;
};

// A fresh random 6-digit PIN from the system's cryptographic source.
std::string NewPIN();

class Api {
 public:
  Api(Registry& registry, Store* store, Policy& policy, std::string web_dir)
      : registry_(registry), store_(store), policy_(policy), web_dir_(std::move(web_dir)) {}

  // The largest body the call may carry.
  size_t BodyLimit(const HttpRequest& req) const;
  // The answer that refuses the request before its body is read, if any.
  std::optional<HttpResponse> Refusal(const HttpRequest& req) const;
  void Handle(HttpRequest req, const Respond& respond);
  // The upgrade the request asks for, or the answer that refuses it.
  tl::expected<Upgrade, HttpResponse> CheckUpgrade(const HttpRequest& req) const;
  // The headers every answer to the request carries.
  std::vector<std::pair<std::string, std::string>> Headers(const HttpRequest& req) const {
    return policy_.Headers(req.host);
  }

  struct Route {
    std::string_view method;   // "GET" answers HEAD too
    std::string_view pattern;  // segments; ":name" captures one
    bool publishing;           // from loopback only
    size_t body_limit;
    HttpResponse (Api::*handler)(const HttpRequest&);
  };

 private:
  static const std::vector<Route>& routes();
  // The route of the request with its captures, or null; path_known says
  // whether some route has the path (for another method).
  static const Route* find(const HttpRequest& req, std::map<std::string, std::string>& params, bool& path_known);

  HttpResponse sessionEvent(const HttpRequest& req);
  HttpResponse metadata(const HttpRequest& req);
  HttpResponse sync(const HttpRequest& req);
  HttpResponse snapshot(const HttpRequest& req);
  HttpResponse authConfig(const HttpRequest& req);
  HttpResponse list(const HttpRequest& req);
  HttpResponse stream(const HttpRequest& req);
  HttpResponse timeline(const HttpRequest& req);
  HttpResponse screen(const HttpRequest& req);
  HttpResponse index(const HttpRequest& req);
  HttpResponse viewerPage(const HttpRequest& req);
  HttpResponse asset(const HttpRequest& req);

  Registry& registry_;
  Store* store_;  // may be null (nothing kept)
  Policy& policy_;
  std::string web_dir_;
};

}  // namespace orvane::serve
