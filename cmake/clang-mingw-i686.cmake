# Cross toolchain of this project's windows flavour: clang for
# i686-w64-mingw32 (the shared body is clang-mingw.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
