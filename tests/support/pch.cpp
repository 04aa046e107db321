// The precompiled header the test programs share is built with this file
// (see tests/CMakeLists.txt); it holds no code of its own.
