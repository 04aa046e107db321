# Homebrew formula for orvane, built from the release tarball that
# `cpack --config build/CPackSourceConfig.cmake` makes (orvane-<version>.tar.gz).
# At a release, set url to where the tarball is published and sha256 to
# `shasum -a 256 orvane-<version>.tar.gz`.
#
# The dependencies follow the top-level CMakeLists.txt (find_package and
# pkg_check_modules) and web/ (npm); scripts/check-package fails when CMake
# asks for a package this formula does not declare, and builds the tarball
# through this formula's install steps.
class Orvane < Formula
  desc "Broadcast a terminal in which Claude Code works, live, to web viewers"
  homepage "https://dedezudu.live"
  url "https://dedezudu.live/downloads/orvane-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "Apache-2.0"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  # npm installs the viewer page's terminal (xterm.js) from web/package-lock.json.
  depends_on "node" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "tl-expected" => :build
  # Boost.Beast and Asio are header-only; Boost.URL is linked statically.
  depends_on "boost"
  depends_on "libmicrohttpd"
  depends_on "libvterm"
  depends_on "openssl@3"
  depends_on "re2"
  depends_on "sqlite"
  depends_on "tmux"

  uses_from_macos "curl"

  def install
    # Without the terminal the build stops (web/CMakeLists.txt) rather than
    # serve a viewer page that shows nothing.
    cd "web" do
      system "npm", "ci", "--no-audit", "--no-fund"
    end
    # packaging/release.cmake after std_cmake_args: the release build type
    # and flags, the ones the project's tests ran with.
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *std_cmake_args,
           "-C", "packaging/release.cmake", "-DORVANE_BUILD_TESTS=OFF", "-DORVANE_BUILD_BENCH=OFF"
    system "cmake", "--build", "build"
    system "cmake", "--install", "build", "--strip"
  end

  def caveats
    <<~EOS
      orvane runs Claude Code in its panes; install it with
        npm install -g @anthropic-ai/claude-code
      and check the set-up with
        orvane doctor
      `orvane serve` runs a broadcast server of your own.
    EOS
  end

  test do
    assert_equal "orvane #{version}\n", shell_output("#{bin}/orvane --version")
    assert_predicate bin/"orvane-fkeybar", :executable?
    assert_predicate bin/"orvane-ttyd", :executable?
    plugin = share/"orvane/claude-plugin"
    assert_predicate plugin/".mcp.json", :exist?
    assert_predicate plugin/"bin/orvane", :executable?
    assert_predicate share/"orvane/web/xterm.js", :exist?
    assert_match "ok    claude plug-in: ", shell_output("#{bin}/orvane doctor", 1)
  end
end
