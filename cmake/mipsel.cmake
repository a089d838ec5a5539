# Cross-building for little-endian 32-bit MIPS routers with Debian's cross toolchain.
# The libraries come from Debian's :mipsel packages unpacked into SIVEX_MIPSEL_SYSROOT
# (tools/cross-mipsel makes it); the C and C++ runtime is the cross toolchain's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT SIVEX_MIPSEL_SYSROOT)
  set(SIVEX_MIPSEL_SYSROOT $ENV{SIVEX_MIPSEL_SYSROOT})
endif()
if(NOT IS_DIRECTORY "${SIVEX_MIPSEL_SYSROOT}/usr/include")
  message(FATAL_ERROR "SIVEX_MIPSEL_SYSROOT must name the unpacked :mipsel packages (see tools/cross-mipsel)")
endif()
# try_compile projects read this file again and need the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SIVEX_MIPSEL_SYSROOT)

# Libraries, headers and package files only from the target's tree; tools (protoc, the
# roots generator) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH ${SIVEX_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Headers without a package file (CLI11, sodium via pkg-config, ...) still have to be seen,
# after the toolchain's own libc and libstdc++ headers.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      ${SIVEX_MIPSEL_SYSROOT}/usr/include/mipsel-linux-gnu ${SIVEX_MIPSEL_SYSROOT}/usr/include)
endforeach()
set(_sivex_libdir ${SIVEX_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${_sivex_libdir} -Wl,-rpath-link,${_sivex_libdir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${_sivex_libdir} -Wl,-rpath-link,${_sivex_libdir}")

# pkg-config answers for the target: its .pc files, paths moved under the root.
set(ENV{PKG_CONFIG_LIBDIR} ${_sivex_libdir}/pkgconfig:${SIVEX_MIPSEL_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${SIVEX_MIPSEL_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under user-mode QEMU (no binfmt registration needed).
find_program(SIVEX_QEMU_MIPSEL qemu-mipsel-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SIVEX_QEMU_MIPSEL};-L;/usr/mipsel-linux-gnu)

# 32-bit MIPS has no 64-bit atomic instructions: protobuf's arena calls libatomic.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")
