/*
 * Turns a PIN into a stream's key, checks a viewer's keyed proof of it, and counts wrong codes
 * until an address is locked out. Between calls each address entry in addresses_ is pointed at
 * from exactly one of two lists: quiet_, or locked_ while it is shut out. Wrong puts a new entry
 * in quiet_, lockOut moves it to locked_, and releaseEnded moves it back once its time is up. The
 * order of quiet_ and of each window rests on the times passed in never running backwards.
 */
#include "internal/serve/joincode.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace orvane::serve {

namespace {

// Both sides of the derivation and the proof carry these; web/sha256.js
// must change with them.
constexpr std::string_view kJoinKeyLabel = "orvane join code\n";
constexpr std::string_view kProofLabel = "orvane keyboard\n";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 16;
constexpr size_t kMaxRawKeyBytes = 64;

// Past this many, more lockouts change nothing (the longest is reached).
constexpr int kLockoutsCounted = 16;

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Uppercase digits give -1 too, so every key, nonce and proof has a single accepted spelling.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsLowerHex(std::string_view s, size_t digits) {
  return s.size() == digits && std::all_of(s.begin(), s.end(), [](char c) { return Nibble(c) >= 0; });
}

// hex must be 2 * kKeyBytes lowercase digits.
bool KeyBytes(std::string_view hex, unsigned char (&out)[kKeyBytes]) {
  if (!IsLowerHex(hex, 2 * kKeyBytes)) return false;
  for (size_t i = 0; i < kKeyBytes; ++i)
    out[i] = static_cast<unsigned char>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
  return true;
}

}  // namespace

std::string JoinKey(std::string_view pin, std::string_view stream_id) {
  const std::string salt = std::string(kJoinKeyLabel) + std::string(stream_id);
  // The OpenSSL call takes both lengths as int, so a longer input is refused before the casts
  // below could cut it.
  if (pin.size() > INT_MAX || salt.size() > INT_MAX) return "";
  unsigned char key[kKeyBytes];
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kJoinKeyIterations, EVP_sha256(), kKeyBytes, key) != 1)
    return "";
  return Hex(key, kKeyBytes);
}

std::string NewNonce() {
  unsigned char raw[kNonceBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  return Hex(raw, sizeof raw);
}

std::string JoinProof(std::string_view key_hex, std::string_view nonce) {
  unsigned char key[kKeyBytes];
  if (!KeyBytes(key_hex, key)) return "";
  const std::string message = std::string(kProofLabel) + std::string(nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
            &size) ||
      size != kKeyBytes)
    return "";
  return Hex(mac, size);
}

bool ProofMatches(std::string_view key_hex, std::string_view nonce, std::string_view proof) {
  // An empty nonce, which NewNonce returns on failure, is turned away here by its length.
  if (!IsLowerHex(nonce, 2 * kNonceBytes) || !IsLowerHex(proof, 2 * kKeyBytes)) return false;
  const std::string want = JoinProof(key_hex, nonce);
  // A bad key makes want empty, so the size test fails it before CRYPTO_memcmp, which needs both
  // buffers to be as long as the count given.
  return want.size() == proof.size() && CRYPTO_memcmp(want.data(), proof.data(), want.size()) == 0;
}

std::string AddressKey(std::string_view ip) {
  std::string_view text = ip;
  // Brackets go before the zone, so "[fe80::1%eth0]" is read as "fe80::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  const std::string host(text.substr(0, kMaxRawKeyBytes));
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, out, sizeof out);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::string(ip.substr(0, kMaxRawKeyBytes));
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::copy_n(v6.s6_addr + 12, 4, reinterpret_cast<unsigned char*>(&v4.s_addr));
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  // With the low 8 bytes cleared, 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
}

// --- Guesses ---

bool Guesses::Recent::Add(Clock::time_point now) {
  size_t old = 0;
  while (old < n && at[old] <= now - kGuessWindow) ++old;
  std::copy(at.begin() + old, at.begin() + n, at.begin());
  n -= old;
  // There is always a free slot: a window that fills is emptied at once, so n is at most 4 on
  // entry. Codes at 0, 10, 20, 30 and 40 s fill it; with the fifth at 60 s instead, the one at 0
  // has just expired and four remain.
  at[n++] = now;
  if (n < at.size()) return false;
  n = 0;
  return true;
}

std::chrono::seconds Guesses::Check(std::string_view ip, Clock::time_point now) const {
  auto it = addresses_.find(AddressKey(ip));
  if (it == addresses_.end() || !it->second.locked || it->second.locked_until <= now) return {};
  // Rounded up so that a lockout with a fraction of a second left doesn't read as zero, which
  // means free to try.
  return std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now);
}

WrongCode Guesses::Wrong(uint64_t connection, std::string_view ip, std::string_view stream, Clock::time_point now) {
  // Must come first: afterwards a locked entry's end lies in the future, so the wait returned
  // below is positive.
  releaseEnded(now);
  dropStale(now);
  const std::string key = AddressKey(ip);
  auto it = addresses_.find(key);
  if (it != addresses_.end() && it->second.locked) {
    // A code that should not have been checked: not a guess, but no way in.
    return {.close = true, .lockout = std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now)};
  }

  WrongCode verdict;
  // Equality makes the alert fire once, on the 101st wrong code, until ResetStream clears the
  // count.
  if (++streams_[std::string(stream)] == kStreamAlertGuesses + 1) verdict.alert_owner = true;

  if (it == addresses_.end()) {
    makeRoom();
    it = addresses_.emplace(key, Address{}).first;
    // The lists hold pointers to map nodes, which stay valid when the table rehashes.
    it->second.in_quiet = quiet_.insert(quiet_.end(), &*it);
  }
  Address& a = it->second;
  a.last_bad = now;
  // Splicing moves the node without invalidating in_quiet, and keeps the list in order of
  // last_bad.
  quiet_.splice(quiet_.end(), quiet_, a.in_quiet);

  // Both windows are updated before either result is tested; joined in one || expression, a full
  // address window would leave the connection's code uncounted.
  const bool address_full = a.recent.Add(now);
  const bool connection_full = connections_[connection].Add(now);
  if (address_full || connection_full) {
    verdict.close = true;
    verdict.lockout = lockOut(&*it, now);
  }
  return verdict;
}

// The entry must be in quiet_. Lockouts run 60, 120, 240, 480, 960 and 1920 s; the seventh doubles
// to 3840 and is cut to 3600.
std::chrono::seconds Guesses::lockOut(Entry* e, Clock::time_point now) {
  Address& a = e->second;
  std::chrono::seconds length = kFirstLockout;
  for (int i = 0; i < a.lockouts && length < kLongestLockout; ++i) length *= 2;
  length = std::min(length, kLongestLockout);
  a.lockouts = std::min(a.lockouts + 1, kLockoutsCounted);
  a.locked = true;
  a.locked_until = now + length;
  // Counting quiet time from the lockout's end also keeps quiet_ sorted when releaseEnded appends
  // the entry.
  a.last_bad = a.locked_until;
  quiet_.erase(a.in_quiet);
  // The pair must repeat locked_until exactly, since drop finds the entry by it.
  locked_.emplace(a.locked_until, e);
  return length;
}

void Guesses::ResetStream(std::string_view stream) { streams_.erase(std::string(stream)); }

void Guesses::Forget(uint64_t connection) { connections_.erase(connection); }

// Addresses whose lockout is over go back among the quiet ones, as the most
// recent: they keep their count of lockouts longer than passers-by.
void Guesses::releaseEnded(Clock::time_point now) {
  while (!locked_.empty() && locked_.begin()->first <= now) {
    Entry* e = locked_.begin()->second;
    locked_.erase(locked_.begin());
    e->second.locked = false;
    e->second.in_quiet = quiet_.insert(quiet_.end(), e);
  }
}

// An address quiet for a day has nothing left worth keeping: its window is
// empty and its lockouts are forgotten. The quiet list is in the order of
// last_bad, since every call releases the lockouts ended by then before it
// adds an address.
void Guesses::dropStale(Clock::time_point now) {
  while (!quiet_.empty() && now - quiet_.front()->second.last_bad >= kForgetLockoutsAfter) drop(quiet_.front());
}

// Between the two caps, with every address locked out, nothing is dropped and the table grows.
void Guesses::makeRoom() {
  if (addresses_.size() < caps_.addresses) return;
  if (!quiet_.empty()) {
    drop(quiet_.front());
  } else if (addresses_.size() >= caps_.hard) {
    drop(locked_.begin()->second);
  }
}

// The entry leaves its list first, because erasing it from addresses_ destroys what e points to.
void Guesses::drop(Entry* e) {
  if (e->second.locked) {
    locked_.erase({e->second.locked_until, e});
  } else {
    quiet_.erase(e->second.in_quiet);
  }
  addresses_.erase(e->first);
}

}  // namespace orvane::serve
