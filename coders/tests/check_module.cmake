# Checks the built module's exported symbols and what `cmake --install` puts where.
# Expects BUILD_DIR, STAGE (a scratch folder) and MODULE_DIR (the install folder).
execute_process(COMMAND nm -D --defined-only ${BUILD_DIR}/coders/mac.so
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "[^\n]* [A-Za-z] ([^\n]+)\n" "\\1;" exported "${symbols}")
list(SORT exported)
if(NOT exported STREQUAL "RegisterMACImage;UnregisterMACImage")
  message(FATAL_ERROR "mac.so exports: ${exported}")
endif()

file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE}
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --component mac
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(file mac.so mac.la)
  if(NOT EXISTS ${STAGE}${MODULE_DIR}/${file})
    message(FATAL_ERROR "${file} not installed into ${MODULE_DIR}")
  endif()
endforeach()
file(READ ${STAGE}${MODULE_DIR}/mac.la descriptor)
foreach(field "dlname='mac.so'" "library_names='mac.so'" "installed=yes" "shouldnotlink=yes"
              "libdir='${MODULE_DIR}'")
  string(FIND "${descriptor}" "${field}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "installed mac.la lacks ${field}")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
