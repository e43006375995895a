# cmake -DROOT=<source tree> -P check_includes.cmake
# Fails, naming the file, the include and the rule, when a module includes a header
# of a module it must not depend on. A module is a folder src/<module>/ (src/main.cpp
# is the module main, tools/divera_sim/ the module divera_sim); an include names
# the module of its first path part, as in #include "json/value.h".
cmake_minimum_required(VERSION 3.25)

# What each module may include beside its own headers. Keep CONTRIBUTING.md in step.
set(may_include_main httpserver http gateway journal divera auth config tmpl model json base)
set(may_include_httpserver http gateway journal divera auth config tmpl model json base)
set(may_include_gateway journal divera config model tmpl json base)
set(may_include_divera config json base)
set(may_include_journal model json base)
set(may_include_config tmpl json base)
set(may_include_model json base)
set(may_include_json base)
set(may_include_tmpl json base)
set(may_include_auth base)
set(may_include_http base)
set(may_include_base "")
set(may_include_divera_sim http json base)

if(NOT ROOT)
  get_filename_component(ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# The module a file belongs to, from its path below ROOT.
function(module_of file out)
  file(RELATIVE_PATH path "${ROOT}" "${file}")
  if(path MATCHES "^src/([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^src/[^/]+$")
    set(${out} main PARENT_SCOPE)
  else()
    set(${out} divera_sim PARENT_SCOPE)
  endif()
endfunction()

# The rule of `module` as a reader wants it in a message.
function(describe_rule module out)
  if(may_include_${module} STREQUAL "")
    set(${out} "${module} may include no other module" PARENT_SCOPE)
  else()
    list(JOIN may_include_${module} ", " allowed)
    set(${out} "${module} may include only ${allowed}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/tools/divera_sim/*.h"
     "${ROOT}/tools/divera_sim/*.cpp")
list(SORT files)
set(breaches "")
foreach(file IN LISTS files)
  module_of("${file}" module)
  file(RELATIVE_PATH path "${ROOT}" "${file}")
  if(NOT DEFINED may_include_${module})
    string(APPEND breaches "  ${path}: module ${module} has no rule in cmake/check_includes.cmake\n")
    continue()
  endif()
  # Matched on the whole text rather than line by line: a list of lines would break
  # at semicolons and brackets in comments, while a matched include holds neither.
  file(READ "${file}" text)
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*\"[^\"\n/]+/[^\"\n]*\"" includes "${text}")
  foreach(include IN LISTS includes)
    string(REGEX MATCH "\"(([^\"/]+)/[^\"]*)\"" quoted "${include}")
    set(header "${CMAKE_MATCH_1}")
    set(target "${CMAKE_MATCH_2}")
    if(target STREQUAL module OR target IN_LIST may_include_${module})
      continue()
    endif()
    describe_rule(${module} rule)
    string(APPEND breaches "  ${path} includes \"${header}\": ${rule}\n")
  endforeach()
endforeach()

if(breaches)
  # The indented lines reach the reader unwrapped, one breach per line.
  message(FATAL_ERROR "Modules include headers of modules they must not depend on:\n${breaches}"
                      "The allowed graph is in cmake/check_includes.cmake and CONTRIBUTING.md.")
endif()
