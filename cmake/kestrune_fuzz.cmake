# Compiler settings of a fuzzing build (-DKESTRUNE_FUZZ=ON): libFuzzer exists only
# for clang, and every module is instrumented for coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer, so that the targets in fuzz/ find what they reach.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KESTRUNE_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++-16")
endif()
if(KESTRUNE_SANITIZE)
  message(FATAL_ERROR "KESTRUNE_FUZZ brings its own sanitizers; leave KESTRUNE_SANITIZE off")
endif()

# libstdc++ 12 offers std::expected only when the compiler announces the final C++20
# concepts, which clang does from version 19 on. Clang 16 implements what <expected>
# uses (conditionally trivial special members), only not the whole of concepts'
# defect reports, so it may announce them for this header. Clang 14 lacks that
# feature and cannot compile <expected> at all.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KESTRUNE_FUZZ needs clang 16 or newer for std::expected with libstdc++")
elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

# Optimised a little for speed, assertions kept.
add_compile_options(-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
