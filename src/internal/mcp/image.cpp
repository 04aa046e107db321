// share_image: the agent names an image file; it goes base64-encoded to the
// broadcast server as pending metadata and to the orchestrator, where it waits
// for the owner's approval before viewers see it.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/control/control.h"
#include "internal/hooks/hooks.h"
#include "internal/mcp/internal.h"
#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::mcp {
namespace {

using jsonutil::json;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ImageMimeType(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "image/png";
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  return "image/png";
}

errors::Result<std::string> ReadImageFile(const std::string& path) {
  return util::ReadFileBounded(path, kMaxImageBytes);
}

std::string NewImageID() {
  unsigned char raw[4];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Only a broken random source gets here; the id just tells images apart.
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", raw[0], raw[1], raw[2], raw[3]);
  return hex;
}

std::string ImageDataURL(std::string_view mime, std::string_view bytes) {
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  b64.resize(static_cast<size_t>(n));
  return "data:" + std::string(mime) + ";base64," + b64;
}

std::chrono::milliseconds ImagePostTimeout(size_t bodyBytes) {
  return hooks::kMetadataPostTimeout + std::chrono::milliseconds(bodyBytes * 1000 / kSlowUplinkBytesPerSecond);
}

ToolResult ShareImage(const ServerState& state, const ordered_json& args) {
  std::string path = jsonutil::String(args, "image_path");
  std::string caption = jsonutil::String(args, "caption");
  if (path.empty()) return {"image_path is required", true};
  auto bytes = ReadImageFile(path);
  if (!bytes) return {"Failed to read image: " + bytes.error().message, true};
  std::string id = NewImageID();
  std::string data = ImageDataURL(ImageMimeType(path), *bytes);
  bytes->clear();

  auto target = session::ResolveTargetSession(state.selectedStreamID);
  if (!target) return {target.error().message, true};

  int64_t now = unixNow();
  json payload = {{"streamId", target->StreamID}, {"type", "metadata"},
                  {"subtype", "image_share"},     {"imageId", id},
                  {"imageData", data},            {"caption", caption},
                  {"status", "pending"},          {"timestamp", now}};
  const std::string body = jsonutil::Compact(payload);
  if (auto st = hooks::PostMetadata(*target, body, ImagePostTimeout(body.size())); !st) {
    return {"Failed to share image: " + st.error().message, true};
  }

  // The orchestrator's queue is best effort: the server already has the image.
  json queued = {{"imageId", id}, {"imageData", data}, {"caption", caption}, {"timestamp", now}};
  (void)control::ControlHTTPRequestWithBody(control::ControlSocketPath(), "POST", "/image-queued",
                                            jsonutil::Compact(queued));
  return {"Image queued for approval (id: " + id + ")", false};
}

}  // namespace orvane::mcp
