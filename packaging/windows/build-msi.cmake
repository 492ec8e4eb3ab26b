# cmake -DBUILD=... -DSTAGE=... -DWIXL=... -DMSI=... -P build-msi.cmake
# The installed files staged in STAGE/files, then the installer made from
# them, told their size (Apps and Features shows it, Wine's msi does not
# work it out).
file(REMOVE_RECURSE ${STAGE}/files)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${STAGE}/files --strip COMMAND_ERROR_IS_FATAL ANY)
file(GLOB_RECURSE staged ${STAGE}/files/*)
set(bytes 0)
foreach(f ${staged})
  file(SIZE ${f} size)
  math(EXPR bytes "${bytes} + ${size}")
endforeach()
math(EXPR kilobytes "(${bytes} + 1023) / 1024")
execute_process(COMMAND ${WIXL} --arch x64 -D InstalledKB=${kilobytes} -o ${MSI} kelvo.wxs
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "wixl: ${MSI} (${kilobytes} KiB installed)")
