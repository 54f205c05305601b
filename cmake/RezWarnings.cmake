# REZ_WARNINGS_AS_ERRORS: every compiler warning in this project's own C and
# C++ code fails the build. Off by default, so that a host building the
# library or its example with another compiler version is not stopped by a
# warning that compiler adds; ./run (and so CI) turns it on for every preset.
# Included after GoogleTest's sources are added: third-party code keeps its
# warnings as warnings.
option(REZ_WARNINGS_AS_ERRORS "Treat compiler warnings in the project's own code as errors" OFF)
if(REZ_WARNINGS_AS_ERRORS)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Werror>)
  elseif(MSVC)
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:/WX>)
  endif()
endif()

# Lock rules (the annotations of rez/ThreadSafety.h) are checked by clang in
# every target of the project's own code, in every flavour: a broken rule
# fails the build whatever REZ_WARNINGS_AS_ERRORS says. The beta group adds
# the order of locks (ACQUIRED_BEFORE). Other compilers see no annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety> $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety-beta>
                      $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety> $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety-beta>)
endif()
