# SPDX-License-Identifier: MIT
include("${CMAKE_CURRENT_LIST_DIR}/codeheap-targets.cmake")
# codeheap::llvm, for programs that find LLVM 14.
find_package(LLVM 14 QUIET CONFIG)
if(LLVM_FOUND)
  include("${CMAKE_CURRENT_LIST_DIR}/codeheap-llvm-targets.cmake")
endif()
