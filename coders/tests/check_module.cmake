# SPDX-License-Identifier: MIT
# Checks the built module's exported symbols, and that `cmake --install --prefix` puts the
# module and its descriptors under that prefix and nowhere else, where MagickCore's loader
# finds them by either tag.
# Expects BUILD_DIR, SCRATCH (a scratch folder), MODULE_DIR (the install folder, relative to
# the prefix), MACSHOW (the demo program), IDENTIFY (MagickCore's identify, or empty to skip
# it) and SAMPLE (a MacPaint document).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm -D --defined-only ${BUILD_DIR}/coders/mac.so
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "[^\n]* [A-Za-z] ([^\n]+)\n" "\\1;" exported "${symbols}")
list(FILTER exported EXCLUDE REGEX "^$")
list(SORT exported)
set(entry_points RegisterMACImage RegisterPNTGImage UnregisterMACImage UnregisterPNTGImage)
if(NOT exported STREQUAL entry_points)
  message(FATAL_ERROR "mac.so exports: ${exported}")
endif()

# An absolute folder would be installed into as it is, outside the scratch prefix.
if(IS_ABSOLUTE "${MODULE_DIR}")
  message(FATAL_ERROR "MAC_CODER_INSTALL_DIR is absolute (${MODULE_DIR}): no install under a "
                      "prefix to check, and none into that folder from a test")
endif()
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component mac --prefix ${prefix}
                WORKING_DIRECTORY ${SCRATCH} OUTPUT_VARIABLE installing COMMAND_ERROR_IS_FATAL ANY)
# Every file that the install reports is under the prefix.
string(REGEX MATCHALL "-- (Installing|Up-to-date): [^\n]+" reported "${installing}")
list(TRANSFORM reported REPLACE "^-- [A-Za-z-]+: " "")
foreach(path IN LISTS reported)
  cmake_path(IS_PREFIX prefix "${path}" NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "installed outside the prefix: ${path}")
  endif()
endforeach()

set(module_dir ${prefix}/${MODULE_DIR})
foreach(file mac.so mac.la pntg.la)
  if(NOT EXISTS ${module_dir}/${file})
    message(FATAL_ERROR "${file} not installed into ${module_dir}")
  endif()
endforeach()
foreach(descriptor mac.la pntg.la)
  file(READ ${module_dir}/${descriptor} content)
  foreach(field "dlname='mac.so'" "library_names='mac.so'" "installed=yes" "shouldnotlink=yes"
                "libdir='${module_dir}'")
    string(FIND "${content}" "${field}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "installed ${descriptor} lacks ${field}")
    endif()
  endforeach()
endforeach()

# MagickCore reads through the installed module: by the "MAC" tag (the demo program names the
# module it loaded) and by the ".pntg" extension.
execute_process(COMMAND ${CMAKE_COMMAND} -E env MAGICK_CODER_MODULE_PATH=${module_dir}
                        ${MACSHOW} ${SAMPLE} ${SCRATCH}/sample.pbm
                OUTPUT_VARIABLE shown COMMAND_ERROR_IS_FATAL ANY)
string(FIND "${shown}" "module:   ${module_dir}/mac.so\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "read through another module:\n${shown}")
endif()
if(IDENTIFY)
  configure_file(${SAMPLE} ${SCRATCH}/sample.pntg COPYONLY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MAGICK_CODER_MODULE_PATH=${module_dir}
                          ${IDENTIFY} -regard-warnings ${SCRATCH}/sample.pntg
                  OUTPUT_VARIABLE identified ERROR_VARIABLE complaint COMMAND_ERROR_IS_FATAL ANY)
  if(NOT identified MATCHES "sample.pntg PNTG 576x720 ")
    message(FATAL_ERROR "identify: ${identified}${complaint}")
  endif()
endif()
file(REMOVE_RECURSE ${SCRATCH})
