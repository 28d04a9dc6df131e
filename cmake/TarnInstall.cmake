# cmake/TarnInstall.cmake: what installing the package puts beside the module: the plug-in SDK
# (include/tarn and the CMake package `tarn`), the type stubs, the SDK's locator and the
# pure-Python stream helpers (pytarn_stream).
#
# Under scikit-build-core the install prefix is site-packages; the SDK goes to the wheel's data
# directory instead, which pip installs into the environment's prefix. An outside plug-in then
# finds it with CMAKE_PREFIX_PATH set to that prefix (printed by `python -m pytarn_sdk
# --cmake-prefix`), or with no setting at all while the environment's bin/ is on PATH.
include(CMakePackageConfigHelpers)

if(DEFINED SKBUILD_DATA_DIR)
  set(tarn_sdk_prefix "${SKBUILD_DATA_DIR}/")
else()
  set(tarn_sdk_prefix "")
endif()
set(tarn_cmake_dir "${tarn_sdk_prefix}lib/cmake/tarn")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/tarn" DESTINATION "${tarn_sdk_prefix}include")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tarnConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_SOURCE_DIR}/cmake/tarnConfig.cmake"
              "${PROJECT_BINARY_DIR}/tarnConfigVersion.cmake"
        DESTINATION "${tarn_cmake_dir}")

if(PYTARN_BUILD_MODULE)
  # mypy reads stubs of a single-file module only from a stub package; other checkers and
  # editors read the stub beside the module. Both are the same file.
  install(FILES "${PROJECT_SOURCE_DIR}/python/pytarn_device.pyi" DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/python/pytarn_device.pyi"
          DESTINATION pytarn_device-stubs RENAME __init__.pyi)
  install(FILES "${PROJECT_SOURCE_DIR}/python/py.typed" DESTINATION pytarn_device-stubs)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/pytarn_sdk"
                    "${PROJECT_SOURCE_DIR}/python/pytarn_stream" DESTINATION .
          PATTERN __pycache__ EXCLUDE)
endif()
