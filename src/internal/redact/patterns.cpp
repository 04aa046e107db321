// The built-in credential formats. Each body is long enough that ordinary
// words, hashes and identifiers do not match; each prefix stays visible.
// Bounded repetitions stay small: RE2 unrolls them into its program.
#include "internal/redact/internal.h"

namespace orvane::redact {

// A name (of a variable, key or option) that says its value is secret: ends
// in token, secret, password, pass(wd), apikey, credential(s) or *_key.
const std::string_view kSecretNamePattern =
    R"((?i)(?:[a-z0-9]+[_.-])*(?:[a-z0-9]*token|[a-z0-9]*secret|secrets|password|passwd|pass|apikey|accesskey|secretkey|privatekey|credentials?|[a-z0-9]+[_.-]key))";

#define SECRET_NAME                                                                                          \
  R"((?i)\b(?:[a-z0-9]+[_.-])*(?:[a-z0-9]*token|[a-z0-9]*secret|secrets|password|passwd|pass|apikey|accesskey|secretkey|privatekey|credentials?|[a-z0-9]+[_.-]key))"

// Characters a value may hold after "NAME=": up to a space, quote or shell
// punctuation.
#define VALUE_CHARS R"([^\s"'`;&|<>(){}\[\],])"

const std::vector<Pattern>& BuiltinPatterns() {
  static const std::vector<Pattern> patterns = {
      {"anthropic", R"(\bsk-ant-([A-Za-z0-9_-]{20,}))", R"(\bsk-ant-([A-Za-z0-9_-]*)\z)"},
      {"openai", R"(\bsk-([A-Za-z0-9]{20,}))", R"(\bsk-([A-Za-z0-9]*)\z)"},
      {"openai-project", R"(\bsk-(?:proj|svcacct|admin)-([A-Za-z0-9_-]{20,}))",
       R"(\bsk-(?:proj|svcacct|admin)-([A-Za-z0-9_-]*)\z)"},
      {"github", R"(\bgh[pousr]_([A-Za-z0-9]{36,}))", R"(\bgh[pousr]_([A-Za-z0-9]*)\z)"},
      {"github-fine-grained", R"(\bgithub_pat_([A-Za-z0-9_]{22,}))", R"(\bgithub_pat_([A-Za-z0-9_]*)\z)"},
      {"gitlab", R"(\bgl(?:pat|dt|rt|ptt|cbt|imt|oas|soat)-([A-Za-z0-9_-]{20,}))",
       R"(\bgl(?:pat|dt|rt|ptt|cbt|imt|oas|soat)-([A-Za-z0-9_-]*)\z)"},
      {"slack", R"(\bx(?:ox[abposre]|app)-([A-Za-z0-9-]{10,}))", R"(\bx(?:ox[abposre]|app)-([A-Za-z0-9-]*)\z)"},
      {"slack-webhook", R"(hooks\.slack\.com/services/([A-Za-z0-9/]{20,}))",
       R"(hooks\.slack\.com/services/([A-Za-z0-9/]*)\z)"},
      {"stripe", R"(\b(?:sk|rk)_(?:live|test)_([A-Za-z0-9]{10,}))", R"(\b(?:sk|rk)_(?:live|test)_([A-Za-z0-9]*)\z)"},
      {"stripe-webhook", R"(\bwhsec_([A-Za-z0-9]{20,}))", R"(\bwhsec_([A-Za-z0-9]*)\z)"},
      {"aws-key-id", R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)([A-Z0-9]{16})\b)",
       R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)([A-Z0-9]*)\z)"},
      {"aws-secret-key", R"((?i)\baws_?secret_?(?:access_?)?key["']?[ \t]*[:=][ \t]*["']?([A-Za-z0-9/+=]{40}))",
       R"((?i)\baws_?secret_?(?:access_?)?key["']?[ \t]*[:=][ \t]*["']?([A-Za-z0-9/+=]*)\z)"},
      {"google-api-key", R"(\bAIza([0-9A-Za-z_-]{35}))", R"(\bAIza([0-9A-Za-z_-]*)\z)"},
      {"npm", R"(\bnpm_([A-Za-z0-9]{36}))", R"(\bnpm_([A-Za-z0-9]*)\z)"},
      {"jwt", R"(\beyJ([A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*))",
       R"(\beyJ([A-Za-z0-9_-]*(?:\.(?:e(?:y(?:J[A-Za-z0-9_-]*(?:\.[A-Za-z0-9_-]*)?)?)?)?)?)\z)"},
      {"url-password", R"(\b[A-Za-z][A-Za-z0-9+.-]*://[^\s:/@"'<>]+:([^\s/@"'<>]+)@)",
       R"(\b[A-Za-z][A-Za-z0-9+.-]*://[^\s:/@"'<>]+:([^\s/@"'<>]*)\z)"},
      // A credential in a URL's query (?token=, &api_key=, &X-Amz-Signature=),
      // however short: the parameter's name says what it is.
      {"url-query", R"([?&](?i:[a-z0-9_.-]*(?:token|secret|password|passwd|pass|key|auth|sig|signature|jwt|bearer|credentials?))=([^&#\s"'<>]+))",
       R"([?&](?i:[a-z0-9_.-]*(?:token|secret|password|passwd|pass|key|auth|sig|signature|jwt|bearer|credentials?))=([^&#\s"'<>]*)\z)"},
      {"authorization-header",
       R"((?i)\bauthorization["']?[ \t]*[:=][ \t]*["']?(?:bearer|basic|token|bot)[ \t]+([A-Za-z0-9._~+/=-]+))",
       R"((?i)\bauthorization["']?[ \t]*[:=][ \t]*["']?(?:bearer|basic|token|bot)[ \t]+([A-Za-z0-9._~+/=-]*)\z)"},
      {"bearer", R"((?i)\bbearer[ \t]+([A-Za-z0-9._~+/-]{16,}=*))", R"((?i)\bbearer[ \t]+([A-Za-z0-9._~+/-]*=*)\z)"},
      // NAME=value as in .env files, export lines, command lines and URLs.
      {"assignment", SECRET_NAME R"([ \t]*=[ \t]*["']?()" VALUE_CHARS R"({4,}))",
       SECRET_NAME R"([ \t]*=[ \t]*["']?()" VALUE_CHARS R"(*)\z)"},
      // "name": "value" and name: 'value' (JSON, YAML, configuration files).
      {"quoted-field", SECRET_NAME R"(["']?[ \t]*:[ \t]*["']([^"'\r\n]{4,})["'])",
       SECRET_NAME R"(["']?[ \t]*:[ \t]*["']([^"'\r\n]*)\z)"},
      // name: value alone on its line (YAML).
      {"yaml-field", R"((?m)^[ \t]*-?[ \t]*)" SECRET_NAME R"([ \t]*:[ \t]+([^\s"'#]{3,}[^\s"'#;,{(\[])[ \t]*\r?$)",
       R"((?m)^[ \t]*-?[ \t]*)" SECRET_NAME R"([ \t]*:[ \t]+([^\s"'#]*)\z)"},
  };
  return patterns;
}

// The body: base64 lines and RFC 1421 headers ("Proc-Type: 4,ENCRYPTED").
// Anything else ends it, so a lone BEGIN line (in source code, say) hides
// nothing after its own line.
const Pattern kPrivateKeyBlock = {
    "private-key",
    R"(-----BEGIN[A-Z0-9 ]{0,40}PRIVATE KEY-----((?:\s|[A-Za-z0-9+/=]|[A-Za-z-]+: [^\r\n]*)*)(-----END[A-Z0-9 ]{0,40}PRIVATE KEY-----)?)",
    ""};

}  // namespace orvane::redact
