# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake, tested under Wine): the framework,
# the package, the Win32 backend with a window of its own in place of WebView2 (which cannot be built
# here), the program and their tests. Minisign runs on libgcrypt, hosts on the system's IdnToAscii, and
# the program carries none of the web desktop's files: Debian has no mingw libsodium, ICU or Brotli.
enable_language(RC)
find_package(Threads REQUIRED)

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# nlohmann-json is header-only: Debian's headers serve the cross build too, through a folder that holds
# nothing else of the host's.
set(KQ_JSON_INCLUDE_DIR ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KQ_JSON_INCLUDE_DIR})
file(CREATE_LINK /usr/include/nlohmann ${KQ_JSON_INCLUDE_DIR}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${KQ_JSON_INCLUDE_DIR})

enable_testing()
include(GoogleTest)

add_subdirectory(platform/core)
add_subdirectory(platform/win32)
add_subdirectory(package)
add_subdirectory(src)
add_subdirectory(tests/win32)
