/*
 * Answers the viewer's page requests: a plain file name becomes a 200 with the file's bytes or a
 * 404, and a list of streams becomes an HTML page. A name has to pass the character check before
 * it is joined to the web directory, and the file has to pass the type and size checks before it
 * is opened. Files are read from disk on each call, and no call leaves state for the next.
 */
#include "internal/serve/static.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/serve/serve.h"

namespace orvane::serve {
namespace {

constexpr size_t kMaxAssetBytes = 16 << 20;

std::string contentType(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".map", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},              {".txt", "text/plain; charset=utf-8"},
  };
  // The match is on the end of the name and is case-sensitive: "app.js.map" is JSON, while "A.PNG"
  // falls through to the default.
  for (auto [ext, type] : kTypes)
    if (name.ends_with(ext)) return type;
  return "application/octet-stream";
}

bool plainName(const std::string& name) {
  // With no slash allowed and no leading dot, neither ".." nor a subdirectory can be named.
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string escapeHTML(const std::string& s) {
  std::string out;
  // One pass over the input, so the "&" of an entity just written is not escaped again. Single
  // quotes stay as they are, so attributes built from this need double quotes.
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

HttpResponse ServeAsset(const std::string& web_dir, const std::string& name) {
  HttpResponse notFound{.status = 404, .content_type = "text/plain; charset=utf-8", .body = "not found\n"};
  if (!plainName(name) || web_dir.empty()) return notFound;
  const std::string path = web_dir + "/" + name;
  struct stat st {};
  // Checked before opening, because opening a FIFO could block. A file of exactly 16777216 bytes
  // is still served.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxAssetBytes)
    return notFound;
  std::ifstream in(path, std::ios::binary);
  if (!in) return notFound;
  std::ostringstream buf;
  buf << in.rdbuf();
  return {.status = 200, .content_type = contentType(name), .body = buf.str()};
}

HttpResponse IndexPage(std::vector<std::pair<std::string, bool>> streams) {
  // Stable, so the caller's order holds within the live and within the ended streams.
  std::stable_sort(streams.begin(), streams.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string html =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>orvane streams</title></head>"
      "<body><h1>Streams</h1>\n<ul>\n";
  for (const auto& [id, live] : streams)
    html += "<li><a href=\"/lives/" + escapeHTML(id) + "\">" + escapeHTML(id) + "</a>" +
            (live ? " (live)" : " (ended)") + "</li>\n";
  if (streams.empty()) html += "<li>no streams yet</li>\n";
  html += "</ul></body></html>\n";
  return {.status = 200, .content_type = "text/html; charset=utf-8", .body = html};
}

// For "/opt/bin/x" this tries "/opt/bin/web", then returns "/opt/bin/../share/orvane/web" without
// checking that it exists.
std::string DefaultWebDir(const std::string& exe_path) {
  const auto slash = exe_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : exe_path.substr(0, slash);
  if (isDir(dir + "/web")) return dir + "/web";
  return dir + "/../share/orvane/web";
}

}  // namespace orvane::serve
