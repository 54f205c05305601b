# Cross toolchain of this project's windows-x64 flavour: clang for
# x86_64-w64-mingw32 (the shared body is clang-mingw.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
