# Copies the server, the test targets and the fixture DLLs of both kinds into
# the 32-bit tree.
file(GLOB files "${SRC}/Varnholde.exe" "${SRC}/target_*.exe" "${SRC}/*64.dll" "${SRC}/*32.dll")
foreach(f IN LISTS files)
  file(COPY "${f}" DESTINATION "${DST}")
endforeach()
