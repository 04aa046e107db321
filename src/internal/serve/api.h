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

#include "internal/serve/joincode.h"
#include "internal/serve/policy.h"
#include "internal/serve/registry.h"
#include "internal/serve/store.h"

namespace orvane::protocol {
struct SessionEvent;
}  // namespace orvane::protocol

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
  Api(Registry& registry, Store* store, Policy& policy, Guesses& guesses, std::string web_dir)
      : registry_(registry), store_(store), policy_(policy), guesses_(guesses), web_dir_(std::move(web_dir)) {}

  // The largest body the call may carry.
  size_t BodyLimit(const HttpRequest& req) const;
  // The answer that refuses the request before its body is read, if any.
  std::optional<HttpResponse> Refusal(const HttpRequest& req) const;
  // Answers the request; a call that writes answers once the store has
  // committed the write (or failed to).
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
    void (Api::*handler)(const HttpRequest&, const Respond&);
  };

 private:
  static const std::vector<Route>& routes();
  // The route of the request with its captures, or null; path_known says
  // whether some route names the path outright (for another method).
  static const Route* find(const HttpRequest& req, std::map<std::string, std::string>& params, bool& path_known);
  // Stores with write (given the completion), then answers with apply's
  // answer, or with the store's failure (nothing applied).
  void stored(const std::function<void(Done)>& write, std::function<HttpResponse()> apply, const Respond& respond);

  void sessionEvent(const HttpRequest& req, const Respond& respond);
  void start(const std::string& id, const Respond& respond);
  void newPin(const std::string& id, const Respond& respond);
  void end(const protocol::SessionEvent& ev, const Respond& respond);
  void metadata(const HttpRequest& req, const Respond& respond);
  void sync(const HttpRequest& req, const Respond& respond);
  void snapshot(const HttpRequest& req, const Respond& respond);
  void authConfig(const HttpRequest& req, const Respond& respond);
  void health(const HttpRequest& req, const Respond& respond);
  void list(const HttpRequest& req, const Respond& respond);
  void stream(const HttpRequest& req, const Respond& respond);
  void timeline(const HttpRequest& req, const Respond& respond);
  void screen(const HttpRequest& req, const Respond& respond);
  void index(const HttpRequest& req, const Respond& respond);
  void viewerPage(const HttpRequest& req, const Respond& respond);
  void asset(const HttpRequest& req, const Respond& respond);

  Registry& registry_;
  Store* store_;  // may be null (nothing kept)
  Policy& policy_;
  Guesses& guesses_;
  std::string web_dir_;
};

}  // namespace orvane::serve
