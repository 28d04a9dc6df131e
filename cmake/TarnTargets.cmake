# cmake/TarnTargets.cmake: per-target settings shared by every target of the project.

# Warnings on, and clean: every target of ours goes through this.
function(tarn_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# Sanitizer builds instrument every target, plug-ins included, so that faults crossing the
# plug-in boundary are seen on both sides.
if(PYTARN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PYTARN_SANITIZE STREQUAL "thread")
  # GCC warns at every fence it cannot instrument. The only fences are the event queue's,
  # inside readerwriterqueue, and event_storage.hpp annotates each of them for the sanitizer.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(PYTARN_SANITIZE STREQUAL "fuzzer")
  # libFuzzer's coverage hooks everywhere, its main only in the fuzz targets (fuzz/).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT PYTARN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PYTARN_SANITIZE must be empty, address, thread or fuzzer, not '${PYTARN_SANITIZE}'")
endif()

# Checks of what plug-ins must not do (see docs/plugins.md), which end the process with a
# message naming the fault: in debug and sanitizer builds only, since they cost on hot paths.
if(NOT PYTARN_SANITIZE STREQUAL "")
  add_compile_definitions(PYTARN_CHECK_STREAM_CONTRACT)
else()
  add_compile_definitions($<$<CONFIG:Debug>:PYTARN_CHECK_STREAM_CONTRACT>)
endif()

# A plug-in built the way an outside plug-in would be: a shared library against the SDK only,
# never linked into the module. Its path reaches pytest through the generated plugins.json.
function(tarn_add_plugin target)
  add_library(${target} SHARED ${ARGN})
  target_link_libraries(${target} PRIVATE tarn::sdk)
  tarn_set_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY TARN_PLUGIN_TARGETS ${target})
endfunction()

# Writes <build>/plugins.json: {"target": "/path/to/libtarget.so", ...} for every plug-in.
function(tarn_write_plugin_index)
  get_property(targets GLOBAL PROPERTY TARN_PLUGIN_TARGETS)
  set(entries "")
  foreach(target IN LISTS targets)
    list(APPEND entries "  \"${target}\": \"$<TARGET_FILE:${target}>\"")
  endforeach()
  list(JOIN entries ",\n" body)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/plugins.json" CONTENT "{\n${body}\n}\n")
endfunction()

# Python 3.11 and pybind11 for an extension module; pybind11 comes from the Python environment
# (its pip package) unless pybind11_DIR points elsewhere. A macro, so the results land in the
# caller's scope.
macro(tarn_find_pybind11)
  find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
  if(NOT DEFINED pybind11_DIR)
    execute_process(COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
                    OUTPUT_VARIABLE pybind11_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  find_package(pybind11 2.13 CONFIG REQUIRED)
endmacro()
