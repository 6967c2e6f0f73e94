# Cross builds with Debian's cross compilers (g++-<triplet>), included by the
# per-processor files beside this one, which set TALVORO_CROSS_TRIPLET,
# TALVORO_CROSS_PROCESSOR and TALVORO_CROSS_QEMU.
#
# The target's libraries come either from this machine's multiarch packages
# (dpkg --add-architecture, /usr/lib/<triplet>) or, where those cannot be
# installed beside this machine's own, from the target's packages unpacked
# into a root of their own: build/cross-<arch>-root (TALVORO_TARGET_ROOT),
# which scripts/cross-test makes. Test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TALVORO_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${TALVORO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALVORO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TALVORO_CROSS_TRIPLET})

get_filename_component(_talvoro_default_root
                       "${CMAKE_CURRENT_LIST_DIR}/../../build/cross-${TALVORO_CROSS_ARCH}-root" ABSOLUTE)
if(NOT DEFINED TALVORO_TARGET_ROOT AND IS_DIRECTORY "${_talvoro_default_root}")
  set(TALVORO_TARGET_ROOT "${_talvoro_default_root}")
endif()

find_program(TALVORO_QEMU ${TALVORO_CROSS_QEMU} REQUIRED)
if(DEFINED TALVORO_TARGET_ROOT)
  set(_lib "${TALVORO_TARGET_ROOT}/usr/lib/${TALVORO_CROSS_TRIPLET}")
  # The root is searched before this machine's directories; programs are
  # this machine's.
  set(CMAKE_FIND_ROOT_PATH "${TALVORO_TARGET_ROOT}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  # The target's own headers (OpenSSL's configuration, for one) after the
  # compiler's; the libraries' dependencies are found at link time.
  set(CMAKE_CXX_FLAGS_INIT "-idirafter ${TALVORO_TARGET_ROOT}/usr/include/${TALVORO_CROSS_TRIPLET}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${_lib} -Wl,-rpath-link,${_lib}")
  set(ENV{PKG_CONFIG_LIBDIR} "${_lib}/pkgconfig:${TALVORO_TARGET_ROOT}/usr/share/pkgconfig")
  # The loader and libraries of the target come from the root.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVORO_QEMU} -L ${TALVORO_TARGET_ROOT})
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TALVORO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVORO_QEMU})
endif()
