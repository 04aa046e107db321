# Homebrew formula for orvane, built from the release tarball that
# `cpack --config build/CPackSourceConfig.cmake` makes (orvane-<version>.tar.gz).
# At a release, set url to where the tarball is published and sha256 to
# `shasum -a 256 orvane-<version>.tar.gz`.
class Orvane < Formula
  desc "Broadcast a terminal in which Claude Code works, live, to web viewers"
  homepage "https://dedezudu.live"
  url "https://dedezudu.live/downloads/orvane-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "Apache-2.0"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "tl-expected" => :build
  depends_on "libmicrohttpd"
  depends_on "openssl@3"
  depends_on "re2"
  depends_on "tmux"

  uses_from_macos "curl"

  def install
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
           "-DORVANE_BUILD_TESTS=OFF", "-DORVANE_BUILD_BENCH=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      orvane runs Claude Code in its panes; install it with
        npm install -g @anthropic-ai/claude-code
      and check the set-up with
        orvane doctor
    EOS
  end

  test do
    assert_equal "orvane #{version}\n", shell_output("#{bin}/orvane --version")
    assert_predicate bin/"orvane-fkeybar", :executable?
    plugin = share/"orvane/claude-plugin"
    assert_predicate plugin/".mcp.json", :exist?
    assert_predicate plugin/"bin/orvane", :executable?
    assert_match "ok    claude plug-in: ", shell_output("#{bin}/orvane doctor", 1)
  end
end
