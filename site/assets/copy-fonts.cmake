# Copies the Latin subsets of Inter and Inter Tight (variable weight, woff2) from the npm packages:
# cmake -DFONTS=<node_modules/@fontsource-variable> -DOUT=<public/fonts> -P copy-fonts.cmake
set(pairs
  "inter/files/inter-latin-wght-normal.woff2=Inter-latin.woff2"
  "inter-tight/files/inter-tight-latin-wght-normal.woff2=InterTight-latin.woff2")
foreach(pair IN LISTS pairs)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  if(NOT EXISTS "${FONTS}/${from}")
    message(STATUS "site fonts: ${FONTS}/${from} is missing (npm --prefix web ci installs it)")
    continue()
  endif()
  file(MAKE_DIRECTORY "${OUT}")
  file(COPY_FILE "${FONTS}/${from}" "${OUT}/${to}" ONLY_IF_DIFFERENT)
endforeach()
