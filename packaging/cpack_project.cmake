# Read by cpack before it packages anything.
if(CPACK_SDSYNC_INSTRUMENTED)
  list(TRANSFORM CPACK_SDSYNC_INSTRUMENTED APPEND "=ON")
  string(REPLACE ";" ", " opts "${CPACK_SDSYNC_INSTRUMENTED}")
  message(FATAL_ERROR "sdsync: refusing to package a build configured with ${opts}: "
                      "its binary needs sanitizer runtimes. Package from a Release build: "
                      "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && "
                      "cmake --build build --target sdsync && cd build && cpack")
endif()
