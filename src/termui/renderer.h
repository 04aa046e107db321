// Draws a program's view in place on the normal screen: the frame is the
// last lines of the terminal; a new frame moves the cursor back to the
// frame's first line and overwrites it. No alternate screen, no mouse.
#pragma once

#include <string>
#include <vector>

namespace orvane::termui {

class Renderer {
 public:
  // The bytes that turn the screen from the previous frame into view; "" when
  // the view has not changed since the last frame (and no resize happened).
  // Lines are cut to the terminal width, and only the last height lines are
  // kept, so that the cursor can always get back to the first line.
  std::string Frame(const std::string& view);
  // The terminal changed size: the next frame is drawn even when unchanged.
  void Resize(int width, int height);
  // Sent once before the first frame: hides the cursor.
  static std::string Start();
  // After the last frame: moves the cursor below it (the terminal guard
  // shows the cursor again when it restores the terminal).
  std::string Stop() const;

 private:
  int width_ = 0, height_ = 0;
  bool repaint_ = false;
  bool drawn_ = false;
  std::vector<std::string> lines_;  // the frame on screen
};

}  // namespace orvane::termui
