# Helpers for every host target (the emulated platform, the host build of the
# firmware, tests, benchmarks and fuzzers): one set of warnings, the
# sanitizers, and the copies of an emulator library.

# li_host_warnings(<target>...)
# Every host target builds with the same warnings, and a warning fails it.
# Project-wide exceptions:
#   -Wno-unused-parameter           a UEFI service or protocol member has the
#                                   fixed signature of its table; most of
#                                   their implementations, here and in the
#                                   firmware, ignore some of the arguments.
#   -Wno-missing-field-initializers configurations are written with designated
#                                   initialisers naming only what a case
#                                   changes (PlatformConfig{.tsc_table = ...});
#                                   the other members keep their defaults on
#                                   purpose, and g++ 12 warns about each one.
function(li_host_warnings)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
                                             -Wno-missing-field-initializers)
  endforeach()
endfunction()

# Sanitizer flags, applied target by target: the binaries that host the real
# image must stay without them (its fixed windows collide with ASan's shadow
# memory).
function(li_sanitize target)
  if(LI_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# The code a fuzzer drives gets the fuzzer's coverage and the sanitizers, not
# only the harness. Recoverable UBSan reports would only print; the fuzzer
# must stop on them.
set(LI_FUZZ_SANITIZERS -fno-sanitize-recover=all -fno-omit-frame-pointer)
function(li_fuzz_instrument target)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined ${LI_FUZZ_SANITIZERS})
endfunction()

# The instrumentation of a target's <variant> copy: the sanitizers for
# "sanitized", the fuzzer's coverage and sanitizers for "fuzz", none for
# "plain".
function(li_variant_instrument target variant)
  if(variant STREQUAL "sanitized")
    li_sanitize(${target})
  elseif(variant STREQUAL "fuzz")
    li_fuzz_instrument(${target})
  endif()
endfunction()

# li_variant_libs(<out-var> <variant> <lib...>)
# The libraries to link into the <variant> ("plain", "sanitized" or "fuzz")
# copy of a target: <lib>_<variant> where an emulator library has that copy,
# else <lib>.
function(li_variant_libs out variant)
  set(libs "")
  foreach(lib ${ARGN})
    if(NOT variant STREQUAL "plain" AND TARGET ${lib}_${variant})
      list(APPEND libs ${lib}_${variant})
    else()
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# li_emulator_library(<name> [PLAIN_ONLY] SOURCES <src...> [LIBS <lib...>]
#                     [PRIVATE_DEFINES <d...>])
# One emulator library from one source list, in up to three copies:
#   <name>            plain: for the binaries that host the real image, and
#                     the benchmarks;
#   <name>_sanitized  under ASan and UBSan, for sanitized tests (with
#                     LI_SANITIZE off, the plain library under that name);
#   <name>_fuzz       with the fuzzer's coverage and sanitizers (LI_FUZZ only).
# Each copy links the same copy of the emulator libraries in LIBS (public).
# PLAIN_ONLY builds the plain copy alone, for code that only runs beside the
# real image.
function(li_emulator_library name)
  cmake_parse_arguments(E "PLAIN_ONLY" "" "SOURCES;LIBS;PRIVATE_DEFINES" ${ARGN})
  set(variants plain)
  if(NOT E_PLAIN_ONLY)
    if(LI_SANITIZE)
      list(APPEND variants sanitized)
    endif()
    if(LI_FUZZ)
      list(APPEND variants fuzz)
    endif()
  endif()
  foreach(variant ${variants})
    if(variant STREQUAL "plain")
      set(target ${name})
    else()
      set(target ${name}_${variant})
    endif()
    add_library(${target} STATIC ${E_SOURCES})
    li_variant_libs(libs ${variant} ${E_LIBS})
    target_link_libraries(${target} PUBLIC ${libs})
    if(E_PRIVATE_DEFINES)
      target_compile_definitions(${target} PRIVATE ${E_PRIVATE_DEFINES})
    endif()
    li_host_warnings(${target})
    li_variant_instrument(${target} ${variant})
  endforeach()
  if(NOT E_PLAIN_ONLY AND NOT LI_SANITIZE)
    add_library(${name}_sanitized ALIAS ${name})
  endif()
endfunction()
