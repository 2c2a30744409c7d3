# Copies the server and the 64-bit test programs into the 32-bit tree.
file(GLOB files "${SRC}/Varnholde.exe" "${SRC}/target_*.exe" "${SRC}/*64.dll")
foreach(f IN LISTS files)
  file(COPY "${f}" DESTINATION "${DST}")
endforeach()
