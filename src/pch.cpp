// The precompiled header the packages share is built with this file (see the
// top-level CMakeLists.txt); it holds no code of its own.
