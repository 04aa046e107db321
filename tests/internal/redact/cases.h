// Secrets of every format in a line of output, shared by the text and the
// stream tests. All are made up.
#pragma once

#include <string>
#include <vector>

namespace orvane::redact::testcases {

struct Case {
  const char* name;
  std::string line;    // as printed
  std::string secret;  // the part that must be hidden ("" for a near miss)
};

inline std::string stars(size_t n) { return std::string(n, '*'); }

inline std::string expected(const Case& c) {
  if (c.secret.empty()) return c.line;
  std::string out = c.line;
  size_t at = out.find(c.secret);
  std::string masked;
  for (char ch : c.secret) masked.push_back(ch == '\n' || ch == '\r' ? ch : '*');
  return out.replace(at, c.secret.size(), masked);
}

inline const std::string kPemBody =
    "\nMIIEowIBAAKCAQEA0Z3VS5JJcds3xfn/ygWyF0qJRrQ2bYcMtqkqn7gQ1jhk0Z3V\n"
    "S5JJcds3xfn/ygWyF0qJRrQ2bYcMtqkqn7gQ1jhkAbCdEfGhIjKlMnOpQrStUvWx\n"
    "Yz0123456789+/AbCdEfGhIjKl==\n";

inline std::vector<Case> Cases() {
  return {
      {"anthropic", "key sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCd ok",
       "api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCd"},
      {"openai", "OPENAI sk-proj-Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56Qr78St90 done",
       "Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56Qr78St90"},
      {"github", "remote: ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789 used", "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789"},
      {"github-fine-grained", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz here",
       "11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz"},
      {"gitlab", "token glpat-xYz12345AbCdEfGhIjKl end", "xYz12345AbCdEfGhIjKl"},
      {"slack", "SLACK xoxb-123456789012-123456789012-AbCdEfGhIjKlMnOpQrStUvWx ok",
       "123456789012-123456789012-AbCdEfGhIjKlMnOpQrStUvWx"},
      {"stripe", "charge with sk_live_4eC39HqLyjWDarjtT1zdp7dc now", "4eC39HqLyjWDarjtT1zdp7dc"},
      {"aws-key-id", "id AKIAIOSFODNN7EXAMPLE ok", "IOSFODNN7EXAMPLE"},
      {"aws-secret-key", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
      {"google", "maps AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q end", "SyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q"},
      {"npm", "//registry/:_authToken npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 x",
       "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
      {"jwt",
       "cookie eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U ok",
       "hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"},
      {"private-key", "-----BEGIN RSA PRIVATE KEY-----" + kPemBody + "-----END RSA PRIVATE KEY-----\nafter",
       kPemBody},
      {"url-password", "DATABASE_URL is postgres://admin:s3cr3tPass@db.example.com:5432/app", "s3cr3tPass"},
      {"bearer", "curl -H 'Authorization: Bearer abcdef0123456789xyzABC' https://api", "abcdef0123456789xyzABC"},
      {"basic", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "dXNlcjpwYXNzd29yZA=="},
      {"export", "export GITHUB_TOKEN=somevalue123", "somevalue123"},
      {"dotenv", "DATABASE_PASSWORD=\"hunter2hunter2\"", "hunter2hunter2"},
      {"secret-suffix", "MY_SECRET=abcd", "abcd"},
      {"password", "PASSWORD=correcthorse", "correcthorse"},
      {"key-suffix", "STRIPE_API_KEY=whatever99", "whatever99"},
      {"yaml", "  password: hunter2x", "hunter2x"},
      {"json-text", "{\"api_key\": \"abcd1234efgh\"}", "abcd1234efgh"},
      {"query", "GET /cb?code=1&access_token=tok3n4bcdef&x=1", "tok3n4bcdef"},
      {"query-short", "open https://h.example/cb?v=2&access_token=zz9&x=1", "zz9"},
      {"query-key", "GET https://maps.example/api?key=s1x&q=1", "s1x"},
      {"query-signature", "https://bucket.example/o?X-Amz-Signature=abc123def&X-Amz-Date=1", "abc123def"},
      // Near misses: nothing to hide.
      {"commit", "commit 3f786850e387550fdab836ed7e6dc881de23001b", ""},
      {"uuid", "session 123e4567-e89b-12d3-a456-426614174000", ""},
      {"base64-image",
       "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
       ""},
      {"words", "The token was passed to the key function; password rules apply.", ""},
      {"plural-name", "MAX_TOKENS=4096 PWD=/home/user", ""},
      {"python-key", "sorted(items, key=len)", ""},
      {"sk-word", "pip install scikit-learn sk-learn risk-assessment-framework", ""},
      {"port", "open https://example.com:8080/path?x=1 and git@github.com:org/repo.git", ""},
      {"bearer-prose", "the Bearer of bad news", ""},
      {"query-plain", "https://example.com/search?q=token&page=2&sort=key", ""},
      {"short-value", "TOKEN=ab", ""},
      {"ts-type", "  token: string;", ""},
  };
}

}  // namespace orvane::redact::testcases
