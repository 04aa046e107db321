// The OpenSSL functions orvane calls, defined here so that libssl and
// libcrypto are opened at the first call of one (see lazyload.h). A package
// that calls another OpenSSL function adds it below; the link names any that
// is missing. Each stand-in answers as OpenSSL does on failure when the
// library cannot be had. Built with hidden visibility: a program that also
// links OpenSSL itself (a test) keeps OpenSSL's calls inside OpenSSL.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lazyload/lazyload.h"

namespace {

using orvane::lazyload::Library;

template <typename F>
F ssl(const char* name) {
  return orvane::lazyload::Function<F>(Library::kSsl, name);
}

template <typename F>
F crypto(const char* name) {
  return orvane::lazyload::Function<F>(Library::kCrypto, name);
}

}  // namespace

extern "C" {

// --- libcrypto ---

int CRYPTO_memcmp(const void* a, const void* b, size_t len) {
  static const auto f = crypto<decltype(&CRYPTO_memcmp)>("CRYPTO_memcmp");
  return f ? f(a, b, len) : 1;  // unequal: nothing compares equal without the library
}

// SSL_get_error also looks at the calling thread's error queue, so the queue has to be empty
// before a TLS operation, or an old entry can be taken for a new failure.
void ERR_clear_error(void) {
  static const auto f = crypto<decltype(&ERR_clear_error)>("ERR_clear_error");
  if (f) f();
}

unsigned long ERR_get_error(void) {
  static const auto f = crypto<decltype(&ERR_get_error)>("ERR_get_error");
  // 0 is OpenSSL's answer for an empty queue, so a loop that drains the queue ends at once.
  return f ? f() : 0;
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  static const auto f = crypto<decltype(&EVP_Digest)>("EVP_Digest");
  // 0 means failure, and neither md nor size has been written; the caller must not use the digest
  // then.
  return f ? f(data, count, md, size, type, impl) : 0;
}

// Writes base64 and a closing NUL, and returns the length without the NUL: 3 input bytes give 4
// characters and so need 5 bytes at t.
int EVP_EncodeBlock(unsigned char* t, const unsigned char* f_, int n) {
  static const auto f = crypto<decltype(&EVP_EncodeBlock)>("EVP_EncodeBlock");
  if (f) return f(t, f_, n);
  // The terminator is written here too, so a caller that reads t as a C string finds an empty one
  // and not uninitialised bytes.
  t[0] = '\0';
  return 0;
}

int EVP_DecodeBlock(unsigned char* t, const unsigned char* f_, int n) {
  static const auto f = crypto<decltype(&EVP_DecodeBlock)>("EVP_DecodeBlock");
  // -1 is the library's answer to malformed input; 0 would read as a successful decoding of
  // nothing. On success the count includes the zero bytes that stand for `=` padding: "QQ==" gives
  // 3, although it encodes 1 byte.
  return f ? f(t, f_, n) : -1;
}

const EVP_MD* EVP_sha1(void) {
  static const auto f = crypto<decltype(&EVP_sha1)>("EVP_sha1");
  return f ? f() : nullptr;
}

const EVP_MD* EVP_sha256(void) {
  static const auto f = crypto<decltype(&EVP_sha256)>("EVP_sha256");
  return f ? f() : nullptr;
}

unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                    unsigned char* md, unsigned int* md_len) {
  static const auto f = crypto<decltype(&HMAC)>("HMAC");
  // Null means that no code was computed and md was left as it was.
  return f ? f(evp_md, key, key_len, data, data_len, md, md_len) : nullptr;
}

int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                      const EVP_MD* digest, int keylen, unsigned char* out) {
  static const auto f = crypto<decltype(&PKCS5_PBKDF2_HMAC)>("PKCS5_PBKDF2_HMAC");
  // On 0 the key buffer `out` is unwritten, so the result must be checked before the key is used.
  return f ? f(pass, passlen, salt, saltlen, iter, digest, keylen, out) : 0;
}

int RAND_bytes(unsigned char* buf, int num) {
  static const auto f = crypto<decltype(&RAND_bytes)>("RAND_bytes");
  // Success is exactly 1. On this 0 buf still holds what it held before, which must not be taken
  // for random bytes.
  return f ? f(buf, num) : 0;
}

unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md) {
  static const auto f = crypto<decltype(&SHA256)>("SHA256");
  return f ? f(d, n, md) : nullptr;
}

// The param comes from SSL_get0_param, a libssl function, but the code that works on it is in
// libcrypto. The library also returns 0 for text that is not an IP address.
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ipasc) {
  static const auto f = crypto<decltype(&X509_VERIFY_PARAM_set1_ip_asc)>("X509_VERIFY_PARAM_set1_ip_asc");
  return f ? f(param, ipasc) : 0;
}

void X509_VERIFY_PARAM_set_hostflags(X509_VERIFY_PARAM* param, unsigned int flags) {
  static const auto f = crypto<decltype(&X509_VERIFY_PARAM_set_hostflags)>("X509_VERIFY_PARAM_set_hostflags");
  if (f) f(param, flags);
}

const char* X509_verify_cert_error_string(long n) {
  static const auto f = crypto<decltype(&X509_verify_cert_error_string)>("X509_verify_cert_error_string");
  // A fixed text and not null, so a caller can put the result straight into a message.
  return f ? f(n) : "libcrypto cannot be loaded";
}

// Asio's TLS stream (the relay's and the chat's connections) moves bytes
// through a BIO pair and reads the reason of an error.

int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
  static const auto f = crypto<decltype(&BIO_new_bio_pair)>("BIO_new_bio_pair");
  // 0 is failure. A write buffer size of 0 does not mean no buffer: it asks OpenSSL for its
  // default size.
  return f ? f(bio1, writebuf1, bio2, writebuf2) : 0;
}

int BIO_free(BIO* a) {
  static const auto f = crypto<decltype(&BIO_free)>("BIO_free");
  return f ? f(a) : 0;
}

long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) {
  static const auto f = crypto<decltype(&BIO_ctrl)>("BIO_ctrl");
  return f ? f(bp, cmd, larg, parg) : 0;
}

// Tells how many bytes wait to be read from this end of the pair, which for the outer end is TLS
// output still to be sent to the peer.
size_t BIO_ctrl_pending(BIO* b) {
  static const auto f = crypto<decltype(&BIO_ctrl_pending)>("BIO_ctrl_pending");
  return f ? f(b) : 0;
}

int BIO_read(BIO* b, void* data, int dlen) {
  static const auto f = crypto<decltype(&BIO_read)>("BIO_read");
  // Negative like the library's own failure, so it cannot be taken for a byte count.
  return f ? f(b, data, dlen) : -1;
}

int BIO_write(BIO* b, const void* data, int dlen) {
  static const auto f = crypto<decltype(&BIO_write)>("BIO_write");
  return f ? f(b, data, dlen) : -1;
}

const char* ERR_lib_error_string(unsigned long e) {
  static const auto f = crypto<decltype(&ERR_lib_error_string)>("ERR_lib_error_string");
  return f ? f(e) : nullptr;
}

const char* ERR_reason_error_string(unsigned long e) {
  static const auto f = crypto<decltype(&ERR_reason_error_string)>("ERR_reason_error_string");
  // Null is also OpenSSL's answer for a code without a registered text, so callers have to handle
  // it in either case.
  return f ? f(e) : nullptr;
}

// --- libssl ---

const SSL_METHOD* TLS_client_method(void) {
  static const auto f = ssl<decltype(&TLS_client_method)>("TLS_client_method");
  return f ? f() : nullptr;
}

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  static const auto f = ssl<decltype(&SSL_CTX_new)>("SSL_CTX_new");
  // The null stops the setup here: without libssl there is no context, and so none of the calls
  // below that take one has anything to work on.
  return f ? f(method) : nullptr;
}

// The header's SSL_CTX_set_min_proto_version, SSL_CTX_set_mode and similar names are macros that
// end here with a cmd number.
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
  static const auto f = ssl<decltype(&SSL_CTX_ctrl)>("SSL_CTX_ctrl");
  return f ? f(ctx, cmd, larg, parg) : 0;
}

int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  static const auto f = ssl<decltype(&SSL_CTX_set_default_verify_paths)>("SSL_CTX_set_default_verify_paths");
  return f ? f(ctx) : 0;
}

uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) {
  static const auto f = ssl<decltype(&SSL_CTX_set_options)>("SSL_CTX_set_options");
  // The library returns the complete option mask after the change, so 0 says that no option is
  // set.
  return f ? f(ctx, op) : 0;
}

void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  static const auto f = ssl<decltype(&SSL_CTX_set_verify)>("SSL_CTX_set_verify");
  if (f) f(ctx, mode, callback);
}

SSL* SSL_new(SSL_CTX* ctx) {
  static const auto f = ssl<decltype(&SSL_new)>("SSL_new");
  return f ? f(ctx) : nullptr;
}

void SSL_free(SSL* s) {
  static const auto f = ssl<decltype(&SSL_free)>("SSL_free");
  if (f) f(s);
}

// The per-connection counterpart of SSL_CTX_ctrl; SSL_set_tlsext_host_name, which sets the server
// name sent in the handshake, is a macro over it.
long SSL_ctrl(SSL* s, int cmd, long larg, void* parg) {
  static const auto f = ssl<decltype(&SSL_ctrl)>("SSL_ctrl");
  return f ? f(s, cmd, larg, parg) : 0;
}

int SSL_set1_host(SSL* s, const char* hostname) {
  static const auto f = ssl<decltype(&SSL_set1_host)>("SSL_set1_host");
  // 0 means that no expected name was set, so the caller must give up the connection: certificate
  // verification would otherwise not compare the host name.
  return f ? f(s, hostname) : 0;
}

// The get0 in the name is OpenSSL's mark for a borrowed pointer: the SSL keeps ownership, and the
// result must be neither freed nor used after SSL_free.
X509_VERIFY_PARAM* SSL_get0_param(SSL* s) {
  static const auto f = ssl<decltype(&SSL_get0_param)>("SSL_get0_param");
  return f ? f(s) : nullptr;
}

int SSL_connect(SSL* s) {
  static const auto f = ssl<decltype(&SSL_connect)>("SSL_connect");
  return f ? f(s) : -1;
}

int SSL_get_error(const SSL* s, int ret) {
  static const auto f = ssl<decltype(&SSL_get_error)>("SSL_get_error");
  // SSL_ERROR_SSL is a fatal error. A WANT_READ or WANT_WRITE here would tell the caller to wait
  // and retry an operation that can never succeed.
  return f ? f(s, ret) : SSL_ERROR_SSL;
}

long SSL_get_verify_result(const SSL* s) {
  static const auto f = ssl<decltype(&SSL_get_verify_result)>("SSL_get_verify_result");
  // X509_V_OK is 0, so the usual zero would say that the certificate was verified; an error code
  // is needed instead.
  return f ? f(s) : X509_V_ERR_UNSPECIFIED;
}

const SSL_METHOD* TLS_method(void) {
  static const auto f = ssl<decltype(&TLS_method)>("TLS_method");
  return f ? f() : nullptr;
}

const SSL_METHOD* TLS_server_method(void) {
  static const auto f = ssl<decltype(&TLS_server_method)>("TLS_server_method");
  return f ? f() : nullptr;
}

void SSL_CTX_free(SSL_CTX* ctx) {
  static const auto f = ssl<decltype(&SSL_CTX_free)>("SSL_CTX_free");
  if (f) f(ctx);
}

void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
  static const auto f = ssl<decltype(&SSL_CTX_get_default_passwd_cb_userdata)>("SSL_CTX_get_default_passwd_cb_userdata");
  // Null is also the value of a context where nothing was set, so code that frees its own callback
  // object through this pointer finds nothing to free.
  return f ? f(ctx) : nullptr;
}

void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
  static const auto f = ssl<decltype(&SSL_CTX_set_default_passwd_cb_userdata)>("SSL_CTX_set_default_passwd_cb_userdata");
  if (f) f(ctx, u);
}

// SSL_CTX_get_app_data is a macro over this function with index 0, as SSL_get_app_data is over
// SSL_get_ex_data.
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int idx) {
  static const auto f = ssl<decltype(&SSL_CTX_get_ex_data)>("SSL_CTX_get_ex_data");
  return f ? f(ctx, idx) : nullptr;
}

int SSL_CTX_set_ex_data(SSL_CTX* ctx, int idx, void* data) {
  static const auto f = ssl<decltype(&SSL_CTX_set_ex_data)>("SSL_CTX_set_ex_data");
  return f ? f(ctx, idx, data) : 0;
}

SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx) {
  static const auto f = ssl<decltype(&SSL_CTX_get_verify_callback)>("SSL_CTX_get_verify_callback");
  return f ? f(ctx) : nullptr;
}

void* SSL_get_ex_data(const SSL* s, int idx) {
  static const auto f = ssl<decltype(&SSL_get_ex_data)>("SSL_get_ex_data");
  return f ? f(s, idx) : nullptr;
}

int SSL_set_ex_data(SSL* s, int idx, void* data) {
  static const auto f = ssl<decltype(&SSL_set_ex_data)>("SSL_set_ex_data");
  return f ? f(s, idx, data) : 0;
}

// The SSL takes over the caller's references to the BIOs. When rbio and wbio are the same BIO, a
// single reference is taken, and SSL_free releases it.
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) {
  static const auto f = ssl<decltype(&SSL_set_bio)>("SSL_set_bio");
  if (f) f(s, rbio, wbio);
}

int SSL_accept(SSL* s) {
  static const auto f = ssl<decltype(&SSL_accept)>("SSL_accept");
  return f ? f(s) : -1;
}

int SSL_read(SSL* s, void* buf, int num) {
  static const auto f = ssl<decltype(&SSL_read)>("SSL_read");
  // A caller that passes this -1 to SSL_get_error gets SSL_ERROR_SSL when libssl is missing, and
  // so ends the connection.
  return f ? f(s, buf, num) : -1;
}

int SSL_write(SSL* s, const void* buf, int num) {
  static const auto f = ssl<decltype(&SSL_write)>("SSL_write");
  return f ? f(s, buf, num) : -1;
}

int SSL_shutdown(SSL* s) {
  static const auto f = ssl<decltype(&SSL_shutdown)>("SSL_shutdown");
  // Not 0, which means that the close alert was sent but the peer's has not arrived yet and would
  // make the caller go on with the shutdown.
  return f ? f(s) : -1;
}

int SSL_get_shutdown(const SSL* s) {
  static const auto f = ssl<decltype(&SSL_get_shutdown)>("SSL_get_shutdown");
  // 0 says that no close alert has been sent or received.
  return f ? f(s) : 0;
}

}  // extern "C"
