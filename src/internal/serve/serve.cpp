// `orvane serve` on Boost.Beast over one Asio event loop: one thread runs
// every connection, the registry of streams, the chat and the hub, so none of
// them needs a lock; only the store's writer thread works beside it.
//
// The pieces, each in its own file: the listener and the count of open
// connections (listener), an HTTP session per connection (http_session)
// answered by the route table (api), and once upgraded a WebSocket session
// that only queues and writes (ws_session) for one of three roles: the relay
// publishing a pane (publisher), a viewer (viewer, paced per pane by pacer),
// a chat member (chat). The streams' state is the registry's.
#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>

#include "internal/serve/api.h"
#include "internal/serve/chat.h"
#include "internal/serve/context.h"
#include "internal/serve/http_session.h"
#include "internal/serve/limits.h"
#include "internal/serve/listener.h"
#include "internal/serve/pacer.h"
#include "internal/serve/policy.h"
#include "internal/serve/registry.h"
#include "internal/serve/serve.h"
#include "internal/serve/store.h"
#include "internal/util/util.h"
#include "lazyload/lazyload.h"

namespace orvane::serve {
namespace {

void persistLoop(boost::asio::steady_timer& timer, Registry& registry) {
  timer.expires_after(kPersistEvery);
  timer.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    registry.PersistScreens();
    persistLoop(timer, registry);
  });
}

}  // namespace

errors::Status Run(const Options& options, const std::function<void(const std::string&)>& on_listening) {
  try {
    // Opened here rather than at every orvane command's start.
    for (auto lib : {lazyload::Library::kVterm, lazyload::Library::kSqlite})
      if (auto st = lazyload::Load(lib); !st) return tl::unexpected(st.error());
    auto note = PrepareDataDir(options.data_dir);
    if (!note) return errors::Fail("cannot use the data directory", note.error());
    if (!note->empty()) std::fprintf(stderr, "[serve] %s\n", note->c_str());
    // Before the store: its completions are posted to the loop until it closes.
    net::io_context ioc{1};
    auto store = Store::Open(options.data_dir + "/server.db",
                             {.post = [&ioc](std::function<void()> f) { net::post(ioc, std::move(f)); },
                              .on_change = [](const StoreHealth& h) {
                                if (h.ok) std::fprintf(stderr, "[serve] store: writing again\n");
                                else std::fprintf(stderr, "[serve] store: cannot write: %s\n", h.cause.c_str());
                              }});
    if (!store) return errors::Fail("cannot open the store", store.error());
    auto loaded = (*store)->Load(kMaxRecordsKept, kChatHistory);
    if (!loaded) return errors::Fail("cannot load the store", loaded.error());

    auto hub = NewLocalHub();
    Registry registry(ioc, *hub, store->get());
    registry.Load(*loaded);
    Chat chat(*hub, store->get(), registry);
    for (auto& ls : *loaded)
      if (registry.Find(ls.row.id)) chat.Load(ls.row.id, std::move(ls.chat));
    registry.OnEvicted([&chat](const std::string& id) { chat.Drop(id); });
    loaded->clear();
    Pacers pacers(ioc, *hub);
    Guesses guesses;
    Context ctx{.ioc = ioc,
                .hub = *hub,
                .registry = registry,
                .chat = chat,
                .pacers = pacers,
                .guesses = guesses,
                .idle_timeout = options.idle_timeout};
    Policy policy({.listen_host = options.host,
                   .allow_hosts = options.allow_hosts,
                   .allow_origins = options.allow_origins,
                   .allow_embed = options.allow_embed});
    Api api(registry, store->get(), policy, guesses, options.web_dir);

    Connections connections(CapsForDescriptorLimit(options.max_connections, options.max_per_address),
                            [&ioc] { ioc.stop(); });
    Listener listener(ioc, connections,
                      [&](tcp::socket socket, Slot slot) { StartHttpSession(ctx, api, std::move(socket), std::move(slot)); });
    boost::system::error_code ec;
    auto address = net::ip::make_address(options.host, ec);
    if (ec) return errors::Fail("invalid listen address " + options.host + ": " + ec.message());
    auto bound = listener.Listen(tcp::endpoint(address, options.port));
    if (!bound)
      return errors::Fail("cannot listen on " + options.host + ":" + std::to_string(options.port), bound.error());
    const std::string host =
        bound->address().is_v6() ? "[" + bound->address().to_string() + "]" : bound->address().to_string();

    boost::asio::steady_timer persist(ioc);
    boost::asio::steady_timer grace(ioc);
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code e, int) {
      if (e) return;
      listener.Close();
      persist.cancel();
      grace.expires_after(kShutdownGrace);
      grace.async_wait([&](boost::system::error_code) {
        connections.AbortAll();
        ioc.stop();
      });
      connections.ShutdownAll();
    });
    listener.Start();
    persistLoop(persist, registry);
    on_listening("http://" + host + ":" + std::to_string(bound->port()));

    // A handler that throws must not end the server: report it and go on.
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[serve] error: %s\n", e.what());
      }
    }
    // A handler that threw may have left connections open.
    connections.AbortAll();
    registry.PersistScreens();
    if (auto st = (*store)->Close(); !st) std::fprintf(stderr, "[serve] store: %s\n", st.error().message.c_str());
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(std::string("serve failed: ") + e.what());
  }
}

}  // namespace orvane::serve
