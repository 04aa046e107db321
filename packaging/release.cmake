# The release build's compiler settings, loaded with `cmake -C
# packaging/release.cmake` by the Homebrew formula, by CI's g++ build (whose
# suite so runs the very code that ships) and by whoever builds a .deb.
# Optimised, with line tables only: enough for a backtrace, and the install
# strips them anyway (`cmake --install --strip`; the .deb keeps them in its
# dbgsym package). FORCE, because a packager's own arguments before -C (such
# as Homebrew's -DCMAKE_BUILD_TYPE=Release) would otherwise win; a -D after
# -C still does.
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
