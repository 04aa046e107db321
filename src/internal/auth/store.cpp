#include "internal/auth/auth.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::auth {
namespace {

// auth.json is a few kilobytes; a larger one is not ours.
constexpr size_t kMaxAuthFileBytes = 1 << 20;

}  // namespace

std::string authFilePath() { return session::OrvaneDir() + "/auth.json"; }

errors::Result<AuthData> LoadAuth() {
  auto data = util::ReadFileBounded(authFilePath(), kMaxAuthFileBytes, /*follow_link=*/false);
  if (!data) return tl::unexpected(data.error());
  return jsonutil::Decode<AuthData>(*data);
}

errors::Status SaveAuth(const AuthData& auth) {
  std::string path = authFilePath();
  // A failure here shows up in the write that follows.
  (void)util::MakeDirs(session::OrvaneDir(), 0700);
  return util::WriteFileAtomic(path, jsonutil::Indented(ToJson(auth)), 0600, /*durable=*/true);
}

}  // namespace orvane::auth
