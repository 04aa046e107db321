// A terminal UI runtime in the model–update–view style.
//
// A model is a type with
//   using Msg = std::variant<termui::KeyMsg, termui::WindowSizeMsg, ...own messages...>;
//   termui::Cmd<Msg> Init();                  // once, before any message
//   termui::Cmd<Msg> Update(const Msg& msg);  // changes the model, at most one command
//   std::string View() const;                 // the screen (optional for headless use)
// The runtime keeps one model and calls Update for each message in arrival
// order on its loop thread; the model is touched by nothing else while the
// program runs. KeyMsg and WindowSizeMsg may be left out of Msg when the
// program has no input and no renderer. A model whose messages already form a
// closed variant (such as the orchestrator's) can take them all with
// MsgsWith<ThatVariant>, which appends them after the runtime's two; Widen
// turns a value of that variant into the model's Msg.
//
// A command runs on a thread of its own and yields at most one message,
// queued like any other. It gets a Context that tells it when the program has
// ended and can sleep until then, so a timer never holds up the exit. At the
// end the program joins every command, waiting for those still running: each
// must be bounded in time by its own limits (see Workers); their messages are
// dropped.
//
// Two ways to run: with the terminal (Options{} — keys read in raw mode, the
// view drawn in place on the normal screen, a WindowSizeMsg first and after
// every SIGWINCH; the terminal is restored on every way out, signals and
// crashes included), or Headless() (neither: the program only sees messages
// from Send and from its own commands).
//
// Send may be called from any thread, also before Run: it waits until the
// loop has taken the message, and returns false at once when the program has
// ended (or ends while it waits). The Program must outlive every Send call.
#pragma once

#include <unistd.h>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "termui/renderer.h"
#include "termui/terminal.h"
#include "termui/workers.h"

namespace orvane::termui {

// A key press; Key is its name (see KeyParser): "up", "enter", "esc",
// "ctrl+c", " ", "f1", "q", "é", "alt+x", ...
struct KeyMsg {
  std::string Key;
  bool operator==(const KeyMsg&) const = default;
};

// The terminal's size in cells: first when the program starts, then after
// every change.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

template <class V>
struct withRuntimeMsgs;
template <class... Ts>
struct withRuntimeMsgs<std::variant<Ts...>> {
  using type = std::variant<KeyMsg, WindowSizeMsg, Ts...>;
};
// std::variant<KeyMsg, WindowSizeMsg, the alternatives of V...>.
template <class V>
using MsgsWith = typename withRuntimeMsgs<V>::type;

// Converts a variant value into another variant that has its alternative.
template <class To, class From>
To Widen(From&& v) {
  return std::visit([](auto&& x) -> To { return To(std::forward<decltype(x)>(x)); },
                    std::forward<From>(v));
}

// What a running command can ask its program.
class Context {
 public:
  // A context whose program never ends (for running commands in tests).
  Context() : stop_(std::make_shared<detail::StopSignal>()) {}
  explicit Context(std::shared_ptr<const detail::StopSignal> stop) : stop_(std::move(stop)) {}
  bool Done() const { return stop_->Stopped(); }
  // Sleeps for d; false when the program ended first.
  template <class Rep, class Period>
  bool SleepFor(std::chrono::duration<Rep, Period> d) const {
    return stop_->SleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  // Readable once the program has ended: a command waiting in poll(2) adds
  // it to its descriptors so that the end does not wait for it (-1: none).
  int StopFd() const { return stop_->Fd(); }

 private:
  std::shared_ptr<const detail::StopSignal> stop_;
};

namespace detail {
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class Msg, class F>
std::optional<Msg> callCommand(F& f, const Context& ctx) {
  auto call = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<F&, const Context&>) return f(ctx);
    else return f();
  };
  using R = std::decay_t<decltype(call())>;
  if constexpr (std::is_void_v<R>) {
    call();
    return std::nullopt;
  } else if constexpr (isOptional<R>::value) {
    auto r = call();
    if (!r) return std::nullopt;
    return Msg(std::move(*r));
  } else {
    return Msg(call());
  }
}
}  // namespace detail

// A command: nothing (default), a function run on a thread of its own, a
// batch of commands run at the same time, or quit.
template <class Msg>
class Cmd {
 public:
  using Fn = std::function<std::optional<Msg>(const Context&)>;

  Cmd() = default;
  // From any callable taking nothing or a const Context&, returning a
  // message, an optional message or nothing.
  template <class F>
    requires(!std::same_as<std::decay_t<F>, Cmd> &&
             (std::is_invocable_v<std::decay_t<F>&, const Context&> ||
              std::is_invocable_v<std::decay_t<F>&>))
  Cmd(F f)  // NOLINT: implicit on purpose, so Update can return a lambda
      : fn_([f = std::move(f)](const Context& ctx) mutable {
          return detail::callCommand<Msg>(f, ctx);
        }) {}

  static Cmd Quit() {
    Cmd c;
    c.quit_ = true;
    return c;
  }
  static Cmd Batch(std::vector<Cmd> cmds) {
    std::vector<Cmd> kept;
    for (auto& c : cmds)
      if (c) kept.push_back(std::move(c));
    if (kept.size() == 1) return std::move(kept[0]);
    Cmd c;
    c.batch_ = std::move(kept);
    return c;
  }

  explicit operator bool() const { return fn_ || quit_ || !batch_.empty(); }
  // True when this command or one in its batch is quit.
  bool IsQuit() const {
    if (quit_) return true;
    for (const auto& c : batch_)
      if (c.IsQuit()) return true;
    return false;
  }
  bool IsBatch() const { return !batch_.empty(); }
  const std::vector<Cmd>& Children() const { return batch_; }
  const Fn& Function() const { return fn_; }

  // Runs the command here and now, batches one after the other: the messages
  // it yields (for tests of models).
  std::vector<Msg> RunHere(const Context& ctx = Context()) const {
    std::vector<Msg> out;
    if (fn_) {
      if (auto m = fn_(ctx)) out.push_back(std::move(*m));
    }
    for (const auto& c : batch_) {
      auto more = c.RunHere(ctx);
      for (auto& m : more) out.push_back(std::move(m));
    }
    return out;
  }

 private:
  Fn fn_;
  std::vector<Cmd> batch_;
  bool quit_ = false;
};

template <class Msg>
Cmd<Msg> Quit() {
  return Cmd<Msg>::Quit();
}

template <class Msg>
Cmd<Msg> Batch(std::vector<Cmd<Msg>> cmds) {
  return Cmd<Msg>::Batch(std::move(cmds));
}
template <class Msg, class... Cs>
Cmd<Msg> Batch(Cmd<Msg> first, Cs... rest) {
  std::vector<Cmd<Msg>> v;
  v.push_back(std::move(first));
  (v.push_back(Cmd<Msg>(std::move(rest))), ...);
  return Cmd<Msg>::Batch(std::move(v));
}

// A command that waits d and then yields f(now) (or f() when f takes
// nothing); it yields nothing when the program ends first.
template <class Msg, class F>
Cmd<Msg> Tick(std::chrono::nanoseconds d, F f) {
  return Cmd<Msg>([d, f = std::move(f)](const Context& ctx) mutable -> std::optional<Msg> {
    if (!ctx.SleepFor(d)) return std::nullopt;
    if constexpr (std::is_invocable_v<F&, std::chrono::system_clock::time_point>)
      return Msg(f(std::chrono::system_clock::now()));
    else
      return Msg(f());
  });
}

struct Options {
  bool Renderer = true;  // draw View on OutputFd
  bool Input = true;     // read keys from InputFd (raw mode when it is a terminal)
  int InputFd = STDIN_FILENO;
  int OutputFd = STDOUT_FILENO;
};

// No renderer and no input: the program reacts only to Send and its commands.
inline Options Headless() {
  Options o;
  o.Renderer = false;
  o.Input = false;
  return o;
}

template <class M>
concept Model = requires(M m, const typename M::Msg& msg) {
  typename M::Msg;
  { m.Init() } -> std::convertible_to<Cmd<typename M::Msg>>;
  { m.Update(msg) } -> std::convertible_to<Cmd<typename M::Msg>>;
};

template <Model M>
class Program {
 public:
  using Msg = typename M::Msg;

  explicit Program(M model, Options opts = Options()) : model_(std::move(model)), opts_(opts) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { markEnded(); }

  // Runs until a quit command, Quit(), or the loss of the terminal; returns
  // the final model. Only once per program.
  errors::Result<M> Run();

  // See the top of this file: waits until the loop took msg; false when the
  // program has ended.
  bool Send(Msg msg) {
    std::unique_lock<std::mutex> lk(sh_->mu);
    if (sh_->ended) return false;
    uint64_t seq = sh_->next++;
    Entry e = Entry::message(std::move(msg));
    e.seq = seq;
    sh_->q.push_back(std::move(e));
    sh_->cv.notify_all();
    sh_->cv.wait(lk, [&] { return sh_->taken >= seq || sh_->ended; });
    return sh_->taken >= seq;
  }

  // Asks the loop to end after the messages queued before. Does not wait.
  void Quit() { post(sh_, Entry::quitting()); }

 private:
  struct Entry {
    uint64_t seq;
    enum Kind { kMsg, kQuit, kFail } kind;
    std::optional<Msg> msg;
    std::optional<errors::Error> err;
    bool resize = false;
    detail::Size size{};

    static Entry message(Msg m) { return make(kMsg, std::move(m)); }
    static Entry quitting() { return make(kQuit, std::nullopt); }
    static Entry failing(errors::Error err) {
      Entry e = make(kFail, std::nullopt);
      e.err = std::move(err);
      return e;
    }
    static Entry resized(detail::Size s) {
      Entry e = make(kMsg, std::nullopt);
      e.resize = true;
      e.size = s;
      return e;
    }
    static Entry make(Kind k, std::optional<Msg> m) {
      Entry e{0, k, std::move(m), std::nullopt, false, detail::Size{}};
      return e;
    }
  };
  // The queue between Send/commands/input and the loop; shared by pointer so
  // detached command threads can still post (into nothing) after the end.
  struct Shared {
    std::mutex mu;  // guards every field below
    std::condition_variable cv;
    std::deque<Entry> q;
    uint64_t next = 1;   // sequence number of the next entry
    uint64_t taken = 0;  // sequence number of the last entry the loop took
    bool started = false;
    bool ended = false;
  };

  static void post(const std::shared_ptr<Shared>& sh, Entry e) {
    {
      std::lock_guard<std::mutex> lk(sh->mu);
      if (sh->ended) return;
      e.seq = sh->next++;
      sh->q.push_back(std::move(e));
    }
    sh->cv.notify_all();
  }

  Entry pop() {
    std::unique_lock<std::mutex> lk(sh_->mu);
    sh_->cv.wait(lk, [&] { return !sh_->q.empty(); });
    Entry e = std::move(sh_->q.front());
    sh_->q.pop_front();
    sh_->taken = e.seq;
    lk.unlock();
    sh_->cv.notify_all();
    return e;
  }

  bool queueEmpty() {
    std::lock_guard<std::mutex> lk(sh_->mu);
    return sh_->q.empty();
  }

  void markEnded() {
    {
      std::lock_guard<std::mutex> lk(sh_->mu);
      sh_->ended = true;
      sh_->q.clear();
    }
    sh_->cv.notify_all();
  }

  // Starts a command's functions on threads; true when it asks to quit (then
  // nothing of it is started).
  bool start(const Cmd<Msg>& c) {
    if (!c) return false;
    if (c.IsQuit()) return true;
    spawn(c);
    return false;
  }
  void spawn(const Cmd<Msg>& c) {
    if (c.Function()) {
      workers_.Spawn([fn = c.Function(), sh = sh_, ctx = Context(stop_)] {
        std::optional<Msg> m = fn(ctx);
        if (m) post(sh, Entry::message(std::move(*m)));
      });
    }
    for (const auto& child : c.Children()) spawn(child);
  }

  void write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(opts_.OutputFd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the terminal is gone; the input side will notice
      off += static_cast<size_t>(n);
    }
  }

  void draw() {
    if constexpr (requires(const M& m) { { m.View() } -> std::convertible_to<std::string>; }) {
      if (renderer_) write(renderer_->Frame(model_.View()));
    }
  }

  bool resize(detail::Size s) {
    if (renderer_) renderer_->Resize(s.width, s.height);
    if constexpr (std::is_constructible_v<Msg, WindowSizeMsg>)
      return start(model_.Update(Msg(WindowSizeMsg{s.width, s.height})));
    return false;
  }

  M model_;
  Options opts_;
  std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
  std::shared_ptr<detail::StopSignal> stop_ = std::make_shared<detail::StopSignal>();
  detail::Workers workers_;  // used by the loop thread only
  std::optional<Renderer> renderer_;
};

template <Model M>
errors::Result<M> Program<M>::Run() {
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    if (sh_->started) return errors::Fail("program already ran");
    sh_->started = true;
  }
  // Whatever way Run is left (an exception from the model included), Send
  // stops waiting, the terminal comes back and commands learn of the end.
  struct Ending {
    Program* p;
    std::unique_ptr<detail::InputReader> input;
    std::unique_ptr<detail::TerminalGuard> guard;
    ~Ending() {
      p->markEnded();
      if (input) input->Stop();
      if (guard) guard->Restore();
      p->stop_->Stop();
      p->workers_.Finish();
    }
  } ending{this, nullptr, nullptr};

  const bool withTerminal = opts_.Input || opts_.Renderer;
  int sizeFd = -1;
  if (withTerminal) {
    auto g = detail::TerminalGuard::Acquire(opts_.Input ? opts_.InputFd : -1,
                                            opts_.Renderer ? opts_.OutputFd : -1);
    if (!g) return errors::Fail("failed to set up the terminal", g.error());
    ending.guard = std::move(*g);
    if (opts_.Renderer && isatty(opts_.OutputFd)) sizeFd = opts_.OutputFd;
    else if (opts_.Input && isatty(opts_.InputFd)) sizeFd = opts_.InputFd;
  }
  if (opts_.Renderer) {
    renderer_.emplace();
    write(Renderer::Start());
  }
  if (withTerminal) {
    detail::InputReader::Callbacks cb;
    cb.on_key = [sh = sh_](std::string key) {
      if constexpr (std::is_constructible_v<Msg, KeyMsg>)
        post(sh, Entry::message(Msg(KeyMsg{std::move(key)})));
    };
    cb.on_resize = [sh = sh_, sizeFd] {
      if (auto s = detail::QuerySize(sizeFd)) post(sh, Entry::resized(*s));
    };
    cb.on_end = [sh = sh_](errors::Error err) {
      post(sh, Entry::failing(std::move(err)));
    };
    auto in = detail::InputReader::Start(opts_.Input ? opts_.InputFd : -1,
                                         ending.guard ? ending.guard->ResizeFd() : -1,
                                         std::move(cb));
    if (!in) return errors::Fail("failed to start terminal input", in.error());
    ending.input = std::move(*in);
  }

  bool quit = start(model_.Init());
  if (!quit && sizeFd >= 0) {
    if (auto s = detail::QuerySize(sizeFd)) quit = resize(*s);
  }
  draw();

  std::optional<errors::Error> failure;
  while (!quit) {
    Entry e = pop();
    if (e.kind == Entry::kQuit) break;
    if (e.kind == Entry::kFail) {
      failure = std::move(e.err);
      break;
    }
    if (e.resize) {
      quit = resize(e.size);
    } else {
      quit = start(model_.Update(*e.msg));
    }
    workers_.Reap();
    if (!quit && queueEmpty()) draw();
  }

  markEnded();
  draw();
  if (renderer_) write(renderer_->Stop());
  if (failure) return tl::unexpected(std::move(*failure));
  return std::move(model_);
}

}  // namespace orvane::termui
