# Every function and object in a section of its own, so that the program's link can drop what nothing
# calls and lay out code by what runs at start-up (src/rare-code.ld).
add_compile_options(-ffunction-sections -fdata-sections)

# The program's link: unused sections dropped, and code that start-up never runs put after the rest of
# the code, so that the kernel's read-around of code pages at start-up seldom reaches it.
function(kq_code_layout target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,-T,${CMAKE_SOURCE_DIR}/src/rare-code.ld)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/rare-code.ld)
endfunction()
