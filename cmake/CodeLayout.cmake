# Every function and object in a section of its own, so that the program's link can drop what nothing
# calls and lay out code by what runs at start-up (src/startup-code.ld).
add_compile_options(-ffunction-sections -fdata-sections)

# The program's link: unused sections dropped, and the functions that start-up runs put before the rest of
# the code, so that the kernel's read-around of code pages at start-up maps few pages that do not run.
function(kq_code_layout target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,-T,${CMAKE_SOURCE_DIR}/src/startup-code.ld)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/startup-code.ld)
endfunction()
