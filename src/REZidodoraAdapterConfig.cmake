# Package config of REZidodoraAdapter: the IMPORTED target
# REZidodoraAdapter::REZidodoraAdapter (the DLL, its import library, the header).
get_filename_component(_rez_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET REZidodoraAdapter::REZidodoraAdapter)
  add_library(REZidodoraAdapter::REZidodoraAdapter SHARED IMPORTED)
  if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC")
    set(_rez_implib "${_rez_prefix}/lib/REZidodoraAdapter.lib")
  else()
    set(_rez_implib "${_rez_prefix}/lib/libREZidodoraAdapter.dll.a")
  endif()
  set_target_properties(REZidodoraAdapter::REZidodoraAdapter PROPERTIES
    IMPORTED_LOCATION "${_rez_prefix}/bin/REZidodoraAdapter.dll"
    IMPORTED_IMPLIB "${_rez_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_rez_prefix}/include")
  unset(_rez_implib)
endif()
unset(_rez_prefix)
