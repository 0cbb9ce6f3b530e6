# SPDX-License-Identifier: MIT
# Installs the module's libtool descriptors beside mac.so, naming the folder that mac.so is
# installed in, which is known only now: CMAKE_INSTALL_PREFIX is the one given to
# `cmake --install --prefix`. Expects TEMPLATE, WORK_DIR, MODULE_DIR (absolute, or relative to
# the prefix) and DESCRIPTORS.
if(IS_ABSOLUTE "${MODULE_DIR}")
  set(MAC_LA_LIBDIR "${MODULE_DIR}")
else()
  set(MAC_LA_LIBDIR "${CMAKE_INSTALL_PREFIX}/${MODULE_DIR}")
endif()
foreach(MAC_LA_NAME ${DESCRIPTORS})
  configure_file("${TEMPLATE}" "${WORK_DIR}/${MAC_LA_NAME}" @ONLY)
  file(INSTALL "${WORK_DIR}/${MAC_LA_NAME}" DESTINATION "${MAC_LA_LIBDIR}")
endforeach()
