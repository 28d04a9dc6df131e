# tarnConfig.cmake: the CMake package of the plug-in SDK, found by find_package(tarn CONFIG).
#
# It defines one target, tarn::sdk. A plug-in that links it gets the interface headers
# (include/tarn), C++20, Boost.DLL (header-only, on std::filesystem, as in the module), hidden
# visibility, and through tarn/device_manager.hpp the export macro TARN_DEVICE_MANAGER_ENTRY.
# Build the plug-in with the same compiler family and standard library as the module:
# standard types cross the boundary.

# Only Boost's headers are used, and pip does not bring them: say which package does.
find_package(Boost 1.74 CONFIG QUIET)
if(NOT Boost_FOUND)
  set(tarn_FOUND FALSE)
  set(tarn_NOT_FOUND_MESSAGE
    "the tarn plug-in SDK needs the Boost headers, 1.74 or newer (Boost.DLL); "
    "on Debian and Ubuntu install them with: apt-get install libboost-dev")
  return()
endif()

if(NOT TARGET tarn::sdk)
  # This file lives in <prefix>/share/cmake/tarn.
  get_filename_component(_tarn_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(tarn::sdk INTERFACE IMPORTED)
  set_target_properties(tarn::sdk PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_tarn_prefix}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    INTERFACE_COMPILE_DEFINITIONS BOOST_DLL_USE_STD_FS
    # Only the entry point leaves the library: two plug-ins in one process never bind to each
    # other's inline functions, templates or globals.
    INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:C,CXX>:-fvisibility=hidden>;$<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>"
    INTERFACE_LINK_LIBRARIES "Boost::headers;${CMAKE_DL_LIBS}")
  unset(_tarn_prefix)
endif()
