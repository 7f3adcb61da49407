# Warnings and hardening for every target of the project.
#
# TALDOR_WERROR (off by default, on in CI) turns warnings into errors: a new
# compiler's new warning must not break a user's or a distribution's build,
# while CI still keeps the code warning-free with GCC and clang.
#
# TALDOR_HARDENING (on by default) adds what Debian's dpkg-buildflags gives a
# package built with hardening=+all: format-string checks, fortified
# functions, stack protector, stack clash and control-flow protection, a
# position-independent executable and read-only relocations bound at start. A distribution that passes its own
# flags can turn it off. The sanitizer and fuzz builds leave it out:
# _FORTIFY_SOURCE's checked functions bypass AddressSanitizer's interceptors.

option(TALDOR_WERROR "Treat compiler warnings as errors" OFF)
option(TALDOR_HARDENING "Build with the hardening flags of a Debian package" ON)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(TALDOR_WERROR)
  add_compile_options(-Werror)
endif()

# TALDOR_HARDENED tells the tests whether the programs were hardened.
set(TALDOR_HARDENED OFF)
if(TALDOR_HARDENING AND (TALDOR_SANITIZE OR TALDOR_SANITIZE_THREAD OR TALDOR_FUZZ))
  message(STATUS "Hardening: left out of the sanitizer and fuzz builds")
elseif(TALDOR_HARDENING)
  set(TALDOR_HARDENED ON)
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag)
  include(CheckPIESupported)

  # Position-independent executables (-fPIE and -pie).
  check_pie_supported(OUTPUT_VARIABLE _taldor_pie_output LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  else()
    message(STATUS "Hardening: the linker makes no position-independent executables")
  endif()

  # _FORTIFY_SOURCE needs optimisation (glibc warns without it), so a Debug
  # build goes without. -U first: some compilers define it themselves, at
  # another level, and a redefinition is a warning. A level the user's own
  # CXXFLAGS set is kept.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    set(_taldor_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    add_compile_options("$<${_taldor_optimised}:-U_FORTIFY_SOURCE>"
                        "$<${_taldor_optimised}:-D_FORTIFY_SOURCE=2>")
  endif()

  # Each flag only where the compiler takes it for this target
  # (-fcf-protection exists for x86 only).
  foreach(_taldor_flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "TALDOR_CXX_HAS${_taldor_flag}" _taldor_flag_var)
    check_cxx_compiler_flag(${_taldor_flag} ${_taldor_flag_var})
    if(${_taldor_flag_var})
      add_compile_options(${_taldor_flag})
    endif()
  endforeach()

  # As dpkg-buildflags has it: a format string that is not a literal and has
  # no arguments is an error.
  add_compile_options(-Wformat -Werror=format-security)

  check_linker_flag(CXX "LINKER:-z,relro,-z,now" TALDOR_LINKER_HAS_RELRO_NOW)
  if(TALDOR_LINKER_HAS_RELRO_NOW)
    add_link_options("LINKER:-z,relro,-z,now")
  endif()
endif()
