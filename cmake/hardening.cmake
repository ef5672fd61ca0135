# The hardening a Debian package gets from dpkg-buildflags, here by default
# for every build but the sanitizer and fuzzing ones, which bring their own
# instrumentation: fortified C library calls, a stack protector, stack clash
# and control-flow protection, format strings that cannot be data, and a
# position-independent executable whose relocations are read-only once it has
# been loaded (RELRO with BIND_NOW).  tests/package/elf_hardening.py reads all
# of this back from the built programs.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

add_compile_options(-Wformat -Werror=format-security)

# _FORTIFY_SOURCE works only with optimisation: at -O0 the C library just
# warns. Level 3 also checks buffers whose size is known only at run time.
# Undefined first, as some compilers define it themselves.
set(zt_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options("$<${zt_optimised}:-U_FORTIFY_SOURCE>"
                    "$<${zt_optimised}:-D_FORTIFY_SOURCE=3>")

# Windows probes each page of a large stack frame itself (___chkstk_ms), which
# is what -fstack-clash-protection adds elsewhere; mingw-w64's gcc 12 also
# fails on it with an internal error in its SEH unwind tables.
set(zt_hardening_flags -fstack-protector-strong -fcf-protection)
if(NOT WIN32)
  list(APPEND zt_hardening_flags -fstack-clash-protection)
endif()
foreach(flag ${zt_hardening_flags})
  string(MAKE_C_IDENTIFIER "ZT_CXX_HAS${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag})
  if(${have_flag})
    add_compile_options(${flag})
  endif()
endforeach()
# Where the C library has no stack protector nor fortified calls of its own
# (mingw-w64), the compiler links them in from libssp when the protector is
# named at the link as well.
if(ZT_CXX_HAS_fstack_protector_strong)
  add_link_options(-fstack-protector-strong)
endif()

# ELF only: the Windows linker flags belong to the Windows build.
if(NOT WIN32)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" ZT_LINKER_HAS_RELRO_NOW)
  if(ZT_LINKER_HAS_RELRO_NOW)
    add_link_options("LINKER:-z,relro,-z,now")
  endif()
endif()
