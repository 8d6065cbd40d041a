# SPDX-License-Identifier: MIT
# The compiler and linker options of this project's own targets, carried by
# the interface target `zansdk_build_options` that each of them links
# privately: warnings (errors with ZANSDK_WERROR), sanitizers, and the
# hardening that distributions build with. None of it reaches the installed
# package or a program built against it.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

option(ZANSDK_WERROR "Treat compiler warnings as errors" OFF)
option(ZANSDK_HARDENING
  "Stack protector, fortified libc calls, stack-clash and control-flow protection, full RELRO"
  ON)
option(ZANSDK_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)

add_library(zansdk_build_options INTERFACE)
target_compile_options(zansdk_build_options INTERFACE
  -Wall -Wextra $<$<BOOL:${ZANSDK_WERROR}>:-Werror>)

# Sanitizer link flags go with the library to whatever links it in this
# tree, since its objects need the sanitizer runtime.
set(ZANSDK_SANITIZER_FLAGS "")
if(ZANSDK_SANITIZE AND ZANSDK_SANITIZE_THREAD)
  message(FATAL_ERROR "ZANSDK_SANITIZE and ZANSDK_SANITIZE_THREAD exclude each other")
elseif(ZANSDK_SANITIZE)
  set(ZANSDK_SANITIZER_FLAGS -fsanitize=address,undefined)
  target_compile_options(zansdk_build_options INTERFACE
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(ZANSDK_SANITIZE_THREAD)
  set(ZANSDK_SANITIZER_FLAGS -fsanitize=thread)
endif()
target_compile_options(zansdk_build_options INTERFACE ${ZANSDK_SANITIZER_FLAGS})
target_link_options(zansdk_build_options INTERFACE ${ZANSDK_SANITIZER_FLAGS})

# Executables are position-independent (PIE) like the objects of the library.
check_pie_supported(LANGUAGES C CXX)

if(ZANSDK_HARDENING)
  # A kind of protection that the user's own flags mention, on or off, is
  # the user's choice (a distribution's build flags, for instance).
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  set(user_compile "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS_${build_type}} ${CMAKE_CXX_FLAGS_${build_type}}")
  set(user_link "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${build_type}} ${CMAKE_SHARED_LINKER_FLAGS_${build_type}}")
  set(ZANSDK_HARDENED "")  # what this build adds, for the check of the installed files

  if(NOT user_compile MATCHES "-f(no-)?stack-protector")
    target_compile_options(zansdk_build_options INTERFACE -fstack-protector-strong)
    list(APPEND ZANSDK_HARDENED stack-protector)
  endif()
  foreach(flag stack-clash-protection cf-protection)
    string(MAKE_C_IDENTIFIER "ZANSDK_HAVE_${flag}" have)
    check_cxx_compiler_flag(-f${flag} ${have})
    if(${have} AND NOT user_compile MATCHES "-f(no-)?${flag}")
      target_compile_options(zansdk_build_options INTERFACE -f${flag})
      list(APPEND ZANSDK_HARDENED ${flag})
    endif()
  endforeach()

  # _FORTIFY_SOURCE needs optimisation (the last -O of the flags wins), and
  # is left out under sanitizers, whose own checks of those calls are finer.
  # A compiler that defines it already keeps its own level.
  string(REGEX MATCHALL "-O[0-9sgz]?|-Ofast" levels "${user_compile}")
  list(POP_BACK levels level)
  set(CMAKE_REQUIRED_FLAGS -O2)
  check_cxx_source_compiles("#ifdef _FORTIFY_SOURCE\n#error predefined\n#endif\nint main() { return 0; }"
    ZANSDK_FORTIFY_NOT_PREDEFINED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(level AND NOT level MATCHES "^-O[0g]?$" AND NOT ZANSDK_SANITIZER_FLAGS
     AND ZANSDK_FORTIFY_NOT_PREDEFINED AND NOT user_compile MATCHES "_FORTIFY_SOURCE")
    target_compile_definitions(zansdk_build_options INTERFACE _FORTIFY_SOURCE=2)
    list(APPEND ZANSDK_HARDENED fortify)
  endif()

  if(NOT user_link MATCHES "-z,? *(no)?relro")
    target_link_options(zansdk_build_options INTERFACE -Wl,-z,relro)
    list(APPEND ZANSDK_HARDENED relro)
  endif()
  if(NOT user_link MATCHES "-z,? *(now|lazy)")
    target_link_options(zansdk_build_options INTERFACE -Wl,-z,now)
    list(APPEND ZANSDK_HARDENED bind-now)
  endif()
  message(STATUS "Hardening: ${ZANSDK_HARDENED}")
endif()
