// The OpenSSL stand-ins: libcrypto and libssl are mapped at the first call of
// one of their functions and not before, and every stand-in reaches the real
// function (a name that does not resolve answers as a failure, which these
// checks see). Each case runs in a process of its own.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string maps() {
  std::ifstream in("/proc/self/maps");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool mapped(const char* lib) { return maps().find(lib) != std::string::npos; }

std::string hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

const unsigned char kAbc[] = {'a', 'b', 'c'};

TEST(OpenSSL, MappedAtTheFirstCallOfEachLibrary) {
  EXPECT_FALSE(mapped("libcrypto.so")) << maps();
  EXPECT_FALSE(mapped("libssl.so")) << maps();
  unsigned char buf[16];
  ASSERT_EQ(RAND_bytes(buf, sizeof buf), 1);
  EXPECT_TRUE(mapped("libcrypto.so")) << maps();
  EXPECT_FALSE(mapped("libssl.so")) << maps();
  ASSERT_NE(TLS_client_method(), nullptr);
  EXPECT_TRUE(mapped("libssl.so")) << maps();
}

TEST(OpenSSL, CryptoStandInsReachTheLibrary) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  struct Digest {
    const char* name;
    const EVP_MD* (*type)();
    const char* abc;
  };
  for (const Digest& d : {Digest{"sha1", EVP_sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                          Digest{"sha256", EVP_sha256,
                                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}) {
    ASSERT_EQ(EVP_Digest(kAbc, sizeof kAbc, md, &len, d.type(), nullptr), 1) << d.name;
    EXPECT_EQ(hex(md, len), d.abc) << d.name;
  }
  ASSERT_NE(SHA256(kAbc, sizeof kAbc, md), nullptr);
  EXPECT_EQ(hex(md, SHA256_DIGEST_LENGTH), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  unsigned char b64[8];
  EXPECT_EQ(EVP_EncodeBlock(b64, kAbc, sizeof kAbc), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(b64), "YWJj");
  unsigned char raw[8] = {};
  EXPECT_EQ(EVP_DecodeBlock(raw, b64, 4), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 3), "abc");
  EXPECT_EQ(CRYPTO_memcmp("abcd", "abcd", 4), 0);
  EXPECT_NE(CRYPTO_memcmp("abcd", "abce", 4), 0);

  unsigned char r1[32] = {}, r2[32] = {};
  ASSERT_EQ(RAND_bytes(r1, sizeof r1), 1);
  ASSERT_EQ(RAND_bytes(r2, sizeof r2), 1);
  EXPECT_NE(hex(r1, sizeof r1), hex(r2, sizeof r2));

  EXPECT_STREQ(X509_verify_cert_error_string(X509_V_OK), "ok");
}

TEST(OpenSSL, SslStandInsReachTheLibrary) {
  // Kept for the process's life, as the broadcast client keeps its context.
  static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // A refused call leaves an error on the queue, which the error stand-ins read.
  EXPECT_EQ(SSL_CTX_new(nullptr), nullptr);
  const unsigned long e = ERR_get_error();
  EXPECT_NE(e, 0u);
  EXPECT_NE(ERR_reason_error_string(e), nullptr);
  EXPECT_EQ(SSL_CTX_new(nullptr), nullptr);
  ERR_clear_error();
  EXPECT_EQ(ERR_get_error(), 0u);
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);  // SSL_CTX_ctrl
  EXPECT_NE(SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION) & SSL_OP_NO_COMPRESSION, 0u);
  EXPECT_EQ(SSL_CTX_set_default_verify_paths(ctx), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  BIO* ours = nullptr;
  BIO* theirs = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&ours, 0, &theirs, 0), 1);
  SSL_set_bio(ssl, ours, ours);  // ssl owns ours now
  EXPECT_EQ(SSL_set_tlsext_host_name(ssl, "example.org"), 1);  // SSL_ctrl
  EXPECT_EQ(SSL_set1_host(ssl, "example.org"), 1);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  ASSERT_NE(param, nullptr);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1"), 1);
  EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(param, "not an address"), 0);
  EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);

  // The peer stops before any handshake: the stand-ins pass the failure on.
  ASSERT_EQ(BIO_shutdown_wr(theirs), 1);  // BIO_ctrl
  const int rc = SSL_connect(ssl);
  EXPECT_LE(rc, 0);
  const int err = SSL_get_error(ssl, rc);
  EXPECT_TRUE(err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) << err;
  EXPECT_LE(SSL_write(ssl, "x", 1), 0);
  char buf[16];
  EXPECT_LE(SSL_read(ssl, buf, sizeof buf), 0);
  SSL_free(ssl);
  EXPECT_EQ(BIO_free(theirs), 1);
  ERR_clear_error();
}

}  // namespace
