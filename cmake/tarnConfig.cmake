# tarnConfig.cmake: the CMake package of the plug-in SDK, found by find_package(tarn CONFIG).
#
# It defines one target, tarn::sdk. A plug-in that links it gets the interface headers
# (include/tarn), C++20, Boost.DLL (header-only, on std::filesystem, as in the module), and
# through tarn/device_manager.hpp the export macro TARN_DEVICE_MANAGER_ENTRY. Build the plug-in
# with the same compiler and standard library as the module: standard types cross the boundary.
include(CMakeFindDependencyMacro)
find_dependency(Boost 1.74 CONFIG)

if(NOT TARGET tarn::sdk)
  # This file lives in <prefix>/lib/cmake/tarn.
  get_filename_component(_tarn_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(tarn::sdk INTERFACE IMPORTED)
  set_target_properties(tarn::sdk PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_tarn_prefix}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    INTERFACE_COMPILE_DEFINITIONS BOOST_DLL_USE_STD_FS
    INTERFACE_LINK_LIBRARIES "Boost::headers;${CMAKE_DL_LIBS}")
  unset(_tarn_prefix)
endif()
