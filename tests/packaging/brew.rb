# Runs our Homebrew formula outside Homebrew, so that CI builds the release
# tarball the way the formula does and holds its dependencies to CMake's.
# Only the part of Homebrew's formula language the formula uses is here; an
# unknown call fails rather than pass unnoticed.
#
#   ruby brew.rb deps FORMULA SOURCE_DIR   every package CMake or web/ asks for is declared
#   ruby brew.rb install FORMULA PREFIX    the formula's install steps, in the current directory
#   ruby brew.rb test FORMULA PREFIX       the formula's test block against PREFIX
require "fileutils"
require "minitest"
require "pathname"
require "shellwords"

class Formula
  include FileUtils
  include Minitest::Assertions
  attr_accessor :assertions

  # What the formula says about itself.
  class << self
    attr_reader :dependencies, :test_block

    %i[desc homepage sha256 license].each { |name| define_method(name) { |_value| } }

    def url(value)
      @url = value
    end

    def version
      @url[/-(\d+(?:\.\d+)*)\.tar\.gz\z/, 1] or raise "no version in the url #{@url}"
    end

    # depends_on "name" or depends_on "name" => :build (or [:build, :test]).
    def depends_on(spec)
      name, tags = spec.is_a?(Hash) ? spec.first : [spec, []]
      (@dependencies ||= {})[name] = Array(tags)
    end

    # A library macOS has of its own: still a run-time dependency elsewhere.
    def uses_from_macos(name, *)
      depends_on(name)
    end

    def test(&block)
      @test_block = block
    end
  end

  def initialize(prefix)
    @prefix = Pathname(prefix)
    self.assertions = 0
  end

  attr_reader :prefix

  def bin = prefix/"bin"
  def share = prefix/"share"
  def version = self.class.version

  # Homebrew's arguments for every CMake build (Library/Homebrew/formula.rb),
  # less the ones that name Homebrew's own files or only mean something on macOS.
  def std_cmake_args
    %W[
      -DCMAKE_INSTALL_PREFIX=#{prefix}
      -DCMAKE_INSTALL_LIBDIR=lib
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_FIND_FRAMEWORK=LAST
      -DCMAKE_VERBOSE_MAKEFILE=ON
      -Wno-dev
      -DBUILD_TESTING=OFF
    ]
  end

  # Like Homebrew's: the command is echoed, and a failure ends the build.
  def system(cmd, *args)
    puts "==> #{[cmd, *args].shelljoin}"
    $stdout.flush
    return if Kernel.system(cmd, *args)

    raise "failed (#{$?.exitstatus.inspect}): #{[cmd, *args].shelljoin}"
  end

  def shell_output(cmd, result = 0)
    out = IO.popen(["/bin/sh", "-c", cmd], &:read)
    assert_equal result, $?.exitstatus, "#{cmd} exited with #{$?.exitstatus}: #{out}"
    out
  end
end

# The packages CMake (or the page's npm step) asks for, by the name it asks
# with, and the Homebrew formula that provides each; nil where the system
# has it. A name missing here fails the check: add it, and to the formula.
HOMEBREW_NAME = {
  "PkgConfig" => "pkgconf",
  "Threads" => nil,
  "util" => nil, # openpty's library (find_library), part of the C library
  "nlohmann_json" => "nlohmann-json",
  "CURL" => "curl",
  "OpenSSL" => "openssl@3",
  "libmicrohttpd" => "libmicrohttpd",
  "re2" => "re2",
  "tl-expected" => "tl-expected",
  "Boost" => "boost",
  "vterm" => "libvterm",
  "sqlite3" => "sqlite",
}.freeze
# What the formula needs besides: the generator its install uses, npm for
# web/package-lock.json, and tmux, which orvane runs (macOS has the rest).
ALSO_NEEDED = { "cmake" => :build, "ninja" => :build, "node" => :build, "tmux" => :run }.freeze
# Linked or opened at run time (src/lazyload): never only for the build.
RUN_TIME = %w[curl openssl@3 libmicrohttpd re2 libvterm sqlite tmux].freeze
PKG_CONFIG_KEYWORDS = %w[REQUIRED QUIET NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET GLOBAL].freeze

# Every name the CMake files of a formula build (no tests, benchmarks or
# fuzzers) ask for.
def cmake_requests(source)
  files = [File.join(source, "CMakeLists.txt"), File.join(source, "web/CMakeLists.txt"),
           *Dir.glob(File.join(source, "src/**/CMakeLists.txt"))]
  files.flat_map do |file|
    text = File.read(file).gsub(/#.*$/, "")
    text.scan(/\b(find_package|pkg_check_modules|find_library|find_program)\(([^)]*)\)/).flat_map do |command, args|
      words = args.split
      case command
      when "find_package" then [words.first]
      when "pkg_check_modules" then words.drop(1).reject { |w| PKG_CONFIG_KEYWORDS.include?(w) }.map { |m| m[/\A[^<>=]+/] }
      else [words[1]]
      end
    end
  end.uniq
end

def check_deps(formula, source)
  deps = formula.dependencies
  faults = []
  wanted = {}
  cmake_requests(source).each do |name|
    unless HOMEBREW_NAME.key?(name)
      faults << "CMake asks for #{name}, which tests/packaging/brew.rb does not know: add it to its table and the formula"
      next
    end
    wanted[HOMEBREW_NAME[name]] = :run if HOMEBREW_NAME[name]
  end
  wanted.merge!(ALSO_NEEDED)
  wanted.each_key do |name|
    faults << "the formula does not declare #{name}" unless deps.key?(name)
  end
  RUN_TIME.each do |name|
    faults << "the formula declares #{name} for the build only, but orvane needs it when it runs" if deps[name] == [:build]
  end
  faults
end

mode, formula_file, arg = ARGV
abort "usage: ruby brew.rb deps|install|test FORMULA SOURCE_DIR|PREFIX" unless formula_file && arg
load File.expand_path(formula_file)
formula = Formula.subclasses.first or abort "#{formula_file} defines no formula"
case mode
when "deps"
  faults = check_deps(formula, arg)
  faults.each { |f| warn "#{formula_file}: #{f}" }
  exit(faults.empty? ? 0 : 1)
when "install"
  formula.new(arg).install
when "test"
  f = formula.new(arg)
  f.instance_eval(&formula.test_block)
  puts "#{f.assertions} assertions passed"
else
  abort "unknown mode #{mode}"
end
