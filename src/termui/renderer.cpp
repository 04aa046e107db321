#include "termui/renderer.h"

#include "termstyle/termstyle.h"

namespace orvane::termui {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kEraseLineRight = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string Renderer::Start() { return std::string(kHideCursor); }

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  repaint_ = true;
}

std::string Renderer::Frame(const std::string& view) {
  std::vector<std::string> lines = splitLines(view);
  if (width_ > 0) {
    for (auto& l : lines) {
      if (termstyle::Width(l) > width_) {
        bool styled = l.find('\x1b') != std::string::npos;
        l = termstyle::Truncate(l, width_);
        if (styled) l += "\x1b[0m";  // a style cut open must not leak
      }
    }
  }
  if (height_ > 0 && static_cast<int>(lines.size()) > height_)
    lines.erase(lines.begin(), lines.end() - height_);
  if (drawn_ && !repaint_ && lines == lines_) return "";

  std::string out;
  if (drawn_) {
    out += '\r';
    if (lines_.size() > 1) out += "\x1b[" + std::to_string(lines_.size() - 1) + "A";
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    // A line that fills the row leaves the cursor waiting to wrap on its last
    // cell, where erasing would wipe that cell.
    if (width_ <= 0 || termstyle::Width(lines[i]) < width_) out += kEraseLineRight;
    if (i + 1 < lines.size()) out += "\r\n";
  }
  // Lines of a longer previous frame (or a resize's debris) below ours.
  if (drawn_ && (lines.size() < lines_.size() || repaint_)) out += kEraseBelow;
  lines_ = std::move(lines);
  drawn_ = true;
  repaint_ = false;
  return out;
}

std::string Renderer::Stop() const {
  return drawn_ ? "\r\n" : "";
}

}  // namespace orvane::termui
