// A program with the fault its argument names, for the test that a child's
// sanitizer report fails the test that ran it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int shared;

}  // namespace

int main(int argc, char** argv) {
  const char* kind = argc > 1 ? argv[1] : "";
  if (std::strcmp(kind, "heap-overflow") == 0) {
    // Read and printed, so the optimizer cannot drop the access.
    char* p = static_cast<char*>(std::malloc(8));
    volatile int i = 8;
    std::printf("%d\n", p[i]);
    std::free(p);
  } else if (std::strcmp(kind, "signed-overflow") == 0) {
    volatile int big = 0x7fffffff;
    volatile int sum = big + argc;
    std::printf("%d\n", sum);
  } else if (std::strcmp(kind, "data-race") == 0) {
    std::thread a([] { ++shared; });
    std::thread b([] { ++shared; });
    a.join();
    b.join();
  }
  return 0;
}
