/*
 * Connects a relay's WebSocket session to the registry, the hub and the pane's pacer. Opening
 * subscribes to the pane's keyboard messages and reports the join; binary messages become output,
 * text messages go to the registry, and closing undoes what opening did. The handlers share one
 * Publisher, which carries the subscription's id from opening to closing.
 */
#include "internal/serve/publisher.h"

#include "internal/serve/limits.h"

namespace orvane::serve {
namespace {

struct Publisher {
  Context& ctx;
  std::shared_ptr<WsSession> session;
  std::string stream;
  std::string pane;
  SubscriptionID keys = 0;
};

}  // namespace

void StartPublisher(Context& ctx, std::shared_ptr<WsSession> session, std::string stream, std::string pane) {
  auto p = std::make_shared<Publisher>(Publisher{ctx, session, std::move(stream), std::move(pane)});
  std::weak_ptr<WsSession> weak = session;
  session->Accept(
      {
          .opened =
              [p, weak] {
                p->keys = p->ctx.hub.Subscribe(KeysTopic(p->stream, p->pane), [weak](const Message& m) {
                  // Keyboard input nobody takes in time is dropped.
                  if (auto s = weak.lock()) s->Send(m, kPublisherQueueBytes);
                });
                p->ctx.registry.PublisherJoined(p->stream, p->pane);
              },
          .message =
              [p](std::string data, bool text) {
                if (text) return p->ctx.registry.PublisherText(p->stream, p->pane, data);
                // While more of the relay's output waits to be read, the
                // pane's viewers are given this part without writing it yet.
                Pacer* pacer = p->ctx.pacers.Find(p->stream, p->pane);
                if (pacer) pacer->BeforeOutput(p->session->MoreToRead());
                p->ctx.registry.PublisherOutput(p->stream, p->pane, data);
                // Looked up again rather than kept across the call, since publishing the output
                // runs the viewers' code.
                if ((pacer = p->ctx.pacers.Find(p->stream, p->pane))) pacer->AfterOutput();
              },
          .closed =
              [p] {
                p->ctx.hub.Unsubscribe(p->keys);
                // Outside a message hold_ is false, so this sends at once what viewers still hold
                // from a read that expected more.
                if (Pacer* pacer = p->ctx.pacers.Find(p->stream, p->pane)) pacer->AfterOutput();
                p->ctx.registry.PublisherLeft(p->stream, p->pane);
              },
      });
}

}  // namespace orvane::serve
