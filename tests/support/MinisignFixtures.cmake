# The minisign tool's keys and signatures for minisign_tool_test (tests/core), made at build time; the
# Windows tests run it too.
set(KQ_MINISIGN_FIXTURES ${CMAKE_BINARY_DIR}/minisign-fixtures)
set(KQ_MINISIGN_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/../core)
add_custom_command(OUTPUT ${KQ_MINISIGN_FIXTURES}/pure.minisig
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-minisign-fixtures ${KQ_MINISIGN_FIXTURES}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make-minisign-fixtures
  COMMENT "Signing the test files with minisign"
  VERBATIM)
add_custom_target(kq_minisign_fixtures DEPENDS ${KQ_MINISIGN_FIXTURES}/pure.minisig)

# minisign_tool_test over one minisign library.
function(kq_minisign_tool_test name library)
  add_executable(${name} ${KQ_MINISIGN_TEST_DIR}/minisign_tool_test.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE ${library} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KQ_MINISIGN_FIXTURES="${KQ_MINISIGN_FIXTURES}")
  add_dependencies(${name} kq_minisign_fixtures)
  kq_warnings(${name})
endfunction()
