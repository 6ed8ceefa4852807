# The program's version is the project's (CMakeLists.txt); the web desktop's package.json must carry the
# same one, and the code takes it from the generated header.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/web/package.json")
file(READ "${CMAKE_SOURCE_DIR}/web/package.json" KQ_WEB_PACKAGE)
string(JSON KQ_WEB_VERSION GET "${KQ_WEB_PACKAGE}" version)
if(NOT KQ_WEB_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "web/package.json has version ${KQ_WEB_VERSION} but the project in CMakeLists.txt has "
                      "${PROJECT_VERSION}: give both the same version")
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/version.h.in" "${KQ_GENERATED_DIR}/kq/version.h" @ONLY)
