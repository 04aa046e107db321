#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_idp.h"
#include "internal/auth/auth.h"
#include "support/sandbox.h"

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;
using testsupport::Browse;
using testsupport::FakeIdp;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::ScopedEnv;

// Stands in for the desktop's browser: remembers the URL and, unless told to
// stay idle, follows it (to the provider, then to the callback) on a thread
// of its own, as a real browser would.
class FakeBrowser {
 public:
  explicit FakeBrowser(bool follow = true) : follow_(follow) {}
  ~FakeBrowser() {
    // Destroying a joinable std::thread terminates the process, so a test that does not ask for
    // the page still needs this join.
    if (thread_.joinable()) thread_.join();
  }
  BrowserOpener Opener() {
    // The lambda holds this, so the FakeBrowser must outlive the login that uses it.
    return [this](const std::string& url) {
      url_ = url;
      // url_ is set before the thread starts, so the thread can read it without a lock. Returning
      // at once lets the login go on to wait for the callback. A second call with the first thread
      // unjoined would terminate the process, so each login gets its own FakeBrowser.
      if (follow_) thread_ = std::thread([this] { page_ = Browse(url_); });
      return errors::Status{};
    };
  }
  const std::string& URL() const { return url_; }
  // The page the callback showed; only after the login returned.
  const httpc::Response& Page() {
    // The join makes the thread's write to page_ visible here; before the login returns it could
    // block on a callback not yet answered.
    if (thread_.joinable()) thread_.join();
    return page_;
  }

 private:
  bool follow_;
  std::string url_;
  std::thread thread_;
  httpc::Response page_;
};

struct LoginRun {
  int status;
  std::string out, err;
};

LoginRun login(FakeBrowser& browser, std::chrono::milliseconds wait = 10s) {
  std::ostringstream out, err;
  int status = HandleLoginCommand(
      {.open_browser = browser.Opener(), .callback_wait = wait, .out = &out, .err = &err});
  return {status, out.str(), err.str()};
}

class Login : public ::testing::Test {
 protected:
  Sandbox sb_;
  FakeIdp idp_;
  // Declared after idp_ because its initialiser asks idp_ for the host; members are built in this
  // order and torn down in reverse.
  ScopedEnv server_{"DEDEZUDU_SERVER", idp_.Host()};
};

TEST_F(Login, EndToEndWithPKCE) {
  FakeBrowser browser;
  LoginRun r = login(browser);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The authorisation URL: its parameters in their order, form-encoded.
  std::smatch m;
  std::string url = browser.URL();
  std::regex shape("^" + idp_.Base() +
                   R"(/realms/test/protocol/openid-connect/auth\?client_id=orvane-test-client)"
                   R"(&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A(\d+)%2Fcallback)"
                   R"(&scope=openid\+profile\+email&code_challenge=([A-Za-z0-9_-]{43}))"
                   R"(&code_challenge_method=S256&state=([A-Za-z0-9_-]{22})$)");
  ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
  std::string port = m[1], challenge = m[2];
  EXPECT_EQ(r.out, "Discovering auth configuration from " + idp_.Host() + "...\n" +
                       "Opening browser to log in... (or visit: " + url + ")\n" +
                       "Logged in as alice\n");

  // The browser saw the success page of the callback.
  EXPECT_EQ(browser.Page().status, 200);
  EXPECT_NE(browser.Page().body.find("Login successful!"), std::string::npos);

  // The code went back with the verifier whose S256 is the challenge.
  auto tokens = idp_.Log("token");
  ASSERT_EQ(tokens.size(), 1u);
  auto form = tokens[0]["form"];
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["client_id"], "orvane-test-client");
  EXPECT_EQ(form["redirect_uri"], "http://localhost:" + port + "/callback");
  // Hashing the verifier from the token request must give the challenge sent earlier, which ties
  // the two requests together. The 32 digest bytes are 256 bits, hence the 43 characters in the
  // pattern above.
  EXPECT_EQ(GeneratePKCEChallenge(form["code_verifier"]), challenge);
  std::string raw = tokens[0]["rawBody"];
  // The raw body shows the order of the parameters, which the parsed form does not.
  EXPECT_TRUE(std::regex_match(
      raw, std::regex("grant_type=authorization_code&client_id=orvane-test-client&code=[^&]+"
                      "&redirect_uri=[^&]+&code_verifier=[A-Za-z0-9_-]{43}")))
      << raw;

  // The stored credentials.
  struct stat st {};
  ASSERT_EQ(stat(authFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(authFilePath());
  EXPECT_NE(text.back(), '\n');
  auto j = jsonutil::ParseOrdered(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  // ParseOrdered keeps the keys in file order, so the list compares order as well as names.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "expires_at",
                                            "keycloak_url", "realm", "client_id", "user"}));
  EXPECT_EQ(jsonutil::Indented(*j), text);  // two-space indentation throughout
  EXPECT_EQ((*j)["keycloak_url"], idp_.Base());
  EXPECT_EQ((*j)["client_id"], "orvane-test-client");
  EXPECT_TRUE((*j)["refresh_token"].get<std::string>().starts_with("rt-"));
  // The tokens are expected to last 300 seconds; the tolerance of 5 covers the time between
  // storing and checking.
  EXPECT_NEAR((*j)["expires_at"].get<double>(), static_cast<double>(std::time(nullptr) + 300), 5);
  EXPECT_EQ((*j)["user"].dump(), R"({"sub":"user-1","preferred_username":"alice","email":"alice@example.com"})");
}

TEST_F(Login, DisplayNameAndUserRules) {
  struct Case {
    std::string settings;
    std::string name;
    std::string user_json;
    bool warning;
  } cases[] = {
      {R"({"claims":{"sub":"s-2","preferred_username":"","email":"e@x.org"}})", "e@x.org",
       R"({"sub":"s-2","preferred_username":"","email":"e@x.org"})", false},
      {R"({"claims":{"sub":"s-3"}})", "s-3", R"({"sub":"s-3","preferred_username":""})", false},
      {R"({"claims":{"sub":"s-4","preferred_username":"bob","picture":"https://p/b.png"}})", "bob",
       R"({"sub":"s-4","preferred_username":"bob","picture":"https://p/b.png"})", false},
      {R"({"tokenMode":"notjwt"})", "", R"({"sub":"","preferred_username":""})", true},
  };
  for (const auto& c : cases) {
    idp_.Set(c.settings);
    FakeBrowser browser;
    LoginRun r = login(browser);
    EXPECT_EQ(r.status, 0) << c.settings << r.err;
    EXPECT_TRUE(r.out.ends_with("Logged in as " + c.name + "\n")) << c.settings << r.out;
    EXPECT_EQ(r.err.starts_with("Warning: could not decode user info from token: invalid JWT format\n"),
              c.warning)
        << r.err;
    auto j = jsonutil::ParseOrdered(ReadFile(authFilePath()));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["user"].dump(), c.user_json) << c.settings;
    idp_.Set(R"({"tokenMode":"ok"})");
  }
}

TEST_F(Login, NotRequiredStillLogsIn) {
  idp_.Set(R"({"authRequired":false})");
  FakeBrowser browser;
  LoginRun r = login(browser);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("...\nNote: authentication is not required on this server, but you can "
                       "still log in.\nOpening browser"),
            std::string::npos)
      << r.out;
}

TEST_F(Login, FailuresGiveTheirMessageAndStatusOneAndKeepTheOldFile) {
  std::string base = idp_.Base();
  struct Case {
    std::string name;
    std::string settings;
    bool follow;
    std::string err;  // whole standard error, or its start when it ends with "*"
    // A rejected callback shows 400. The rows that fail in the token exchange show 200, so the
    // page does not report the outcome of the exchange.
    int page_status;  // what the browser saw at the end, 0 when it did not go
  } cases[] = {
      {"auth-config status", R"({"authConfigStatus":500})", false,
       "Error: could not fetch auth config: auth-config returned status 500\n", 0},
      {"auth-config without realm",
       R"({"authConfig":{"keycloakUrl":")" + base + R"(","realm":"","clientId":"c","authRequired":true}})",
       false, "Error: server did not return valid auth configuration.\n", 0},
      {"auth-config without client id",
       R"({"authConfig":{"keycloakUrl":")" + base + R"(","realm":"test","clientId":"","authRequired":true}})",
       false, "Error: server did not return valid auth configuration.\n", 0},
      {"provider address that is no web address",
       R"({"authConfig":{"keycloakUrl":"file:///etc","realm":"test","clientId":"c","authRequired":true}})",
       false, "Error: server did not return valid auth configuration.\n", 0},
      {"state mismatch", R"({"authMode":"badstate"})", true, "Error: state mismatch\n", 400},
      {"provider error", R"({"authMode":"error"})", true, "Error: login failed: User denied access\n",
       400},
      {"provider error without description", R"({"authMode":"nocode"})", true,
       "Error: login failed: server_error\n", 400},
      {"refused code", R"({"tokenMode":"refuse"})", true,
       R"(Error: token exchange failed (status 400): {"error":"invalid_grant","error_description":"Code not valid: [redacted]"})"
       "\n",
       200},
      {"undecodable token answer", R"({"tokenMode":"garbage"})", true,
       "Error: failed to decode token response: invalid json\n", 200},
  };
  std::string before = R"({"access_token":"old"})";
  for (const auto& c : cases) {
    sb_.WriteFile("home/.orvane/auth.json", before);
    // Settings last from one row to the next, so these four are put back before the row changes
    // its own.
    idp_.Set(R"({"authConfig":null,"authConfigStatus":200,"authMode":"ok","tokenMode":"ok"})");
    idp_.Set(c.settings);
    FakeBrowser browser(c.follow);
    LoginRun r = login(browser);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(ReadFile(authFilePath()), before) << c.name;
    if (c.page_status) {
      EXPECT_EQ(browser.Page().status, c.page_status) << c.name;
    }
  }
}

TEST_F(Login, NoCallbackInTimeIsATimeout) {
  FakeBrowser idle(/*follow=*/false);
  auto t0 = std::chrono::steady_clock::now();
  // A short wait keeps the test quick, and the message repeats it in milliseconds. The bound of 5
  // s lies below the default of 10 s, so a login that ignored callback_wait would fail here.
  LoginRun r = login(idle, 300ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: login timed out (300 ms)\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(std::filesystem::exists(authFilePath()));
  // The callback server is gone: a late browser cannot connect.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(idle.URL(), m, std::regex("localhost%3A(\\d+)")));
  httpc::Request late;
  late.url = "http://127.0.0.1:" + m[1].str() + "/callback";
  late.timeout = 2s;
  EXPECT_FALSE(httpc::Do(late).has_value());
}

TEST_F(Login, UnreachableServer) {
  // Set after the fixture's own value and destroyed before it, so it hides the fake provider for
  // this test alone.
  ScopedEnv dead("DEDEZUDU_SERVER", "127.0.0.1:1");
  FakeBrowser browser(false);
  LoginRun r = login(browser);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Error: could not fetch auth config: GET http://127.0.0.1:1/api/lives/auth-config: "))
      << r.err;
  // An empty URL shows that the opener was not called: the config is fetched first.
  EXPECT_EQ(browser.URL(), "");
}

}  // namespace
}  // namespace orvane::auth

namespace orvane::auth {
namespace {

TEST(OpenBrowser, StartsTheDesktopOpenerWithTheURLAsItsOnlyArgument) {
  Sandbox sb;
  // Stand-ins for the desktop's openers, first on PATH: they record their arguments.
  for (const char* name : {"xdg-open", "open"}) {
    // The pid is written before the arguments, so once "opened" is complete "pid" is too. exec
    // replaces the shell by sleep under the same pid, which lets the test find and end the running
    // opener.
    std::string p = sb.WriteFile(std::string("bin/") + name,
                                 "#!/bin/sh\necho $$ > \"" + sb.Path("pid") + "\"\necho \"$#:$1\" > \"" +
                                     sb.Path("opened") + "\"\nexec sleep 30\n");
    chmod(p.c_str(), 0755);
  }
  const char* path = std::getenv("PATH");
  ScopedEnv env("PATH", sb.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  // The ampersand, space, semicolon and $(x) would each mean something to a shell; "1:" before the
  // unchanged URL shows that it came as one argument.
  std::string url = "https://id.example/auth?a=1&b=two words;$(x)";
  auto threads = [] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  const size_t before = threads();
  ASSERT_TRUE(OpenBrowser(url));
  // OpenBrowser returns without waiting for the opener, so its output has to be polled for.
  EXPECT_TRUE(testsupport::WaitFor([&] { return ReadFile(sb.Path("opened")) == "1:" + url + "\n"; }))
      << ReadFile(sb.Path("opened"));
  // The opener lives on (as long as its browser would): no thread of ours
  // waits for it.
  EXPECT_EQ(threads(), before);
  const pid_t opener = std::atoi(ReadFile(sb.Path("pid")).c_str());
  ASSERT_GT(opener, 0);
  // Signal 0 is not delivered; it tests whether the process exists.
  EXPECT_EQ(kill(opener, 0), 0) << "the opener should still run";
  kill(opener, SIGKILL);

  // A leading dash would make the opener read the text as an option, so it is refused with a
  // message that quotes it.
  auto refused = OpenBrowser("--help");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing to open --help");
}

}  // namespace
}  // namespace orvane::auth
