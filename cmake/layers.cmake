# One static library per folder of src/, in the layer order of TWQL_LAYERS (set by the
# top-level CMakeLists.txt). A library's include path holds one folder of its own under the
# build tree with a single link, <folder> -> src/<folder>, exported to whatever links it: a
# source finds "core/x.h" only when core is its own folder or one it uses, directly or
# through a folder it uses, and any other #include fails to compile.

set(TWQL_LAYER_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/layers)

# The layer index of each folder, and the check that every src/ folder has one.
set(_twql_level 0)
foreach(_layer IN LISTS TWQL_LAYERS)
  separate_arguments(_folders UNIX_COMMAND "${_layer}")
  foreach(_folder IN LISTS _folders)
    set(TWQL_LAYER_OF_${_folder} ${_twql_level})
  endforeach()
  math(EXPR _twql_level "${_twql_level} + 1")
endforeach()
file(GLOB _twql_src_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
foreach(_dir IN LISTS _twql_src_dirs)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${_dir} AND NOT DEFINED TWQL_LAYER_OF_${_dir})
    message(FATAL_ERROR "src/${_dir} has no place in TWQL_LAYERS")
  endif()
endforeach()

# twql_layer_library(NAME [USES folder...] [SOURCES extra.cpp...] [LINKS target...])
# Builds src/NAME/*.cpp (and the extra, generated sources) as twql_NAME.
function(twql_layer_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;SOURCES;LINKS")
  if(NOT DEFINED TWQL_LAYER_OF_${name})
    message(FATAL_ERROR "src/${name} has no place in TWQL_LAYERS")
  endif()
  foreach(used IN LISTS arg_USES)
    if(NOT DEFINED TWQL_LAYER_OF_${used} OR NOT TWQL_LAYER_OF_${used} LESS TWQL_LAYER_OF_${name})
      message(FATAL_ERROR "src/${name} may not use src/${used}: only folders of lower layers (TWQL_LAYERS)")
    endif()
  endforeach()

  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(twql_${name} STATIC ${srcs} ${arg_SOURCES})

  set(include_dir ${TWQL_LAYER_INCLUDE_ROOT}/${name})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${include_dir}/${name} SYMBOLIC)
  target_include_directories(twql_${name} PUBLIC ${include_dir})

  list(TRANSFORM arg_USES PREPEND twql_)
  target_link_libraries(twql_${name} PUBLIC ${arg_USES} ${arg_LINKS})

  # The heavy headers (JSON, fmt, the standard library) are parsed once per build, not once
  # per translation unit: core's precompiled header serves every layer.
  if(name STREQUAL "core")
    target_precompile_headers(twql_core PRIVATE
      <string> <string_view> <vector> <map> <memory> <optional> <expected> <functional>
      <chrono> <filesystem> <mutex> <thread> <algorithm>
      <fmt/format.h> <nlohmann/json.hpp>)
    target_compile_definitions(twql_core PUBLIC TWQL_VERSION="${TWQL_VERSION}" TWQL_BUILD="${TWQL_BUILD}")
  else()
    target_precompile_headers(twql_${name} REUSE_FROM twql_core)
  endif()
  if(TWQL_UNITY_BUILD)
    set_target_properties(twql_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
  endif()
endfunction()
