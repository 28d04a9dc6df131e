# cmake/TarnInstall.cmake: what installing the package puts beside the module: the plug-in SDK
# (include/tarn and the CMake package `tarn`), the type stubs, the SDK's locator and the Python
# files of pytarn_stream (its extension, pytarn_stream._reader, is installed by src/stream/pull).
#
# Under scikit-build-core the install prefix is site-packages, and the SDK goes inside the
# pytarn_sdk package, as pybind11 keeps its own: nothing lands in the environment's include/
# or lib/, which outside a virtual environment would be /usr/local. An outside plug-in finds it
# with CMAKE_PREFIX_PATH set to the directory `python -m pytarn_sdk --cmake-prefix` prints.
# A plain CMake install keeps the usual <prefix>/include and <prefix>/share/cmake.
include(CMakePackageConfigHelpers)

if(DEFINED SKBUILD)
  set(tarn_sdk_prefix "pytarn_sdk/")
else()
  set(tarn_sdk_prefix "")
endif()
set(tarn_cmake_dir "${tarn_sdk_prefix}share/cmake/tarn")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/tarn" DESTINATION "${tarn_sdk_prefix}include")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tarnConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES "${PROJECT_SOURCE_DIR}/cmake/tarnConfig.cmake"
              "${PROJECT_BINARY_DIR}/tarnConfigVersion.cmake"
        DESTINATION "${tarn_cmake_dir}")

if(PYTARN_BUILD_MODULE)
  # The stubs ship once, as a stub package: a stub beside a single-file module is not read by
  # mypy, while a stub package is read by mypy, pyright and editors alike.
  install(FILES "${PROJECT_SOURCE_DIR}/python/pytarn_device.pyi"
          DESTINATION pytarn_device-stubs RENAME __init__.pyi)
  install(FILES "${PROJECT_SOURCE_DIR}/python/py.typed" DESTINATION pytarn_device-stubs)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/pytarn_sdk"
                    "${PROJECT_SOURCE_DIR}/python/pytarn_stream" DESTINATION .
          PATTERN __pycache__ EXCLUDE)
endif()
