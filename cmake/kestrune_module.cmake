# kestrune_module(NAME <name> [DEPS <targets...>])
# Builds every .cpp of the calling folder into the static library kestrune_<name>,
# with src/ as the include root, and records the module so that the test binary
# picks up tests/<name>/*.cpp and links the library.
function(kestrune_module)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kestrune_${ARG_NAME} STATIC ${sources})
  target_include_directories(kestrune_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${ARG_NAME} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_MODULES ${ARG_NAME})
endfunction()
