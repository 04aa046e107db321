// The join code's proof and the limits on guessing it.
//
// A viewer who knows a stream's join code (its PIN) derives the stream's join
// key from it, PBKDF2 salted with the stream id, and proves the key on its
// connection with an HMAC over a nonce the server gave that connection. A
// proof seen on one connection is worthless on another, and the PIN comes out
// of a proof only by running every code through the derivation. The page
// computes the same key and proof in web/sha256.js.
//
// Six digits are a million codes, so the real limit is how fast anyone may
// try them: Guesses counts wrong codes per connection, per address and per
// stream, and locks out an address that guesses too fast. It has no clock, no
// thread and no lock: the server's event loop owns it and passes the time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvane::serve {

// A viewer's browser derives the key once per code entered, in plain
// JavaScript (a LAN page over HTTP has no WebCrypto): a page's first
// derivation, the engine's warm-up included, takes about 35 ms of a desktop
// core and some 75 ms with the CPU slowed 4x as on a phone
// (bench/join-key.js). Each of the million candidate codes costs an attacker
// what OpenSSL takes for it, about 4 ms of a core.
inline constexpr int kJoinKeyIterations = 20000;

// Wrong codes allowed within kGuessWindow, from one address or on one
// connection; the one that fills the window closes its connection and locks
// the address out.
inline constexpr int kGuessesPerWindow = 5;
inline constexpr std::chrono::seconds kGuessWindow{60};
// Lockouts double from the first to the longest; an address that stays clean
// (no wrong code, no lockout) for kForgetLockoutsAfter starts again at the
// first.
inline constexpr std::chrono::seconds kFirstLockout{60};
inline constexpr std::chrono::seconds kLongestLockout{3600};
inline constexpr std::chrono::hours kForgetLockoutsAfter{24};
// The wrong code that takes a stream past this many is reported to its owner.
inline constexpr uint64_t kStreamAlertGuesses = 100;
// Addresses tracked: past kMaxAddresses the longest-quiet address that is not
// locked out is dropped; addresses locked out are dropped (soonest free
// first) only past kHardMaxAddresses.
inline constexpr size_t kMaxAddresses = 100'000;
inline constexpr size_t kHardMaxAddresses = 150'000;

// Lowercase hex of PBKDF2-HMAC-SHA256(pin, "orvane join code\n" + stream id,
// kJoinKeyIterations, 32 bytes); empty when libcrypto fails.
std::string JoinKey(std::string_view pin, std::string_view stream_id);
// 16 random bytes as lowercase hex, one per viewer connection; empty when the
// random source fails, and no proof matches an empty nonce.
std::string NewNonce();
// Lowercase hex of HMAC-SHA256 under the key's 32 bytes over
// "orvane keyboard\n" + nonce; empty when the key is not 64 lowercase hex.
std::string JoinProof(std::string_view key_hex, std::string_view nonce);
// Whether proof is the key's proof of the nonce, compared in constant time.
// False for a key or proof that is not 64 lowercase hex digits and a nonce
// that is not 32.
bool ProofMatches(std::string_view key_hex, std::string_view nonce, std::string_view proof);

// What wrong codes are counted under: an IPv4 address, the /64 prefix of an
// IPv6 one ("2001:db8:1:2::/64", since one host commonly holds a whole /64),
// an IPv4-mapped IPv6 address as its IPv4 address. Brackets and a zone are
// ignored; text that is no address is its own key (clipped to 64 bytes).
std::string AddressKey(std::string_view ip);

// The verdict on one wrong code.
struct WrongCode {
  bool close = false;              // close the connection: the address is locked out
  std::chrono::seconds lockout{};  // how long it stays locked out, from now
  bool alert_owner = false;        // this code took the stream past kStreamAlertGuesses
};

// At a keyboard message: Check the peer's address first and drop the message
// while it is locked out (unchecked, so not a guess); otherwise verify the
// proof and, when it is wrong, report it with Wrong and act on the verdict. A
// right code changes nothing here: otherwise an owner could clear their own
// address's lockouts with their own stream's code.
class Guesses {
 public:
  using Clock = std::chrono::steady_clock;
  // Tests lower the caps to reach them quickly.
  struct Caps {
    size_t addresses = kMaxAddresses;
    size_t hard = kHardMaxAddresses;
  };

  Guesses() = default;
  explicit Guesses(Caps caps) : caps_(caps) {}

  // Seconds the address still waits (rounded up); zero when it may try.
  std::chrono::seconds Check(std::string_view ip, Clock::time_point now) const;
  // A wrong code on the connection from ip for the stream. A code from an
  // address still locked out is refused again without being counted.
  WrongCode Wrong(uint64_t connection, std::string_view ip, std::string_view stream, Clock::time_point now);
  // The owner gave the stream a new code (or the stream ended).
  void ResetStream(std::string_view stream);
  // The connection closed: its count is kept until then.
  void Forget(uint64_t connection);

  size_t TrackedAddresses() const { return addresses_.size(); }

 private:
  // The times of the last wrong codes within the window, oldest first.
  struct Recent {
    std::array<Clock::time_point, kGuessesPerWindow> at{};
    size_t n = 0;
    // True when this code fills the window, which then starts empty again.
    bool Add(Clock::time_point now);
  };
  struct Address;
  using Entry = std::pair<const std::string, Address>;  // a node of addresses_, which stays put
  struct Address {
    Recent recent;
    int lockouts = 0;  // since it was last clean for kForgetLockoutsAfter
    bool locked = false;
    Clock::time_point locked_until;        // when locked
    Clock::time_point last_bad;            // its last wrong code or the end of its last lockout
    std::list<Entry*>::iterator in_quiet;  // when not locked
  };

  void releaseEnded(Clock::time_point now);
  void dropStale(Clock::time_point now);
  void makeRoom();
  void drop(Entry* e);
  std::chrono::seconds lockOut(Entry* e, Clock::time_point now);

  Caps caps_;
  std::unordered_map<std::string, Address> addresses_;
  std::list<Entry*> quiet_;  // addresses not locked out, the longest since a wrong code first
  std::set<std::pair<Clock::time_point, Entry*>> locked_;  // locked out, by the end of their lockout
  std::unordered_map<uint64_t, Recent> connections_;
  std::unordered_map<std::string, uint64_t> streams_;
};

}  // namespace orvane::serve
