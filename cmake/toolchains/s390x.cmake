# Cross build for IBM Z (s390x) Linux: 64-bit and big-endian, the byte order
# of many routers' MIPS processors.
set(TALVORO_CROSS_ARCH s390x)
set(TALVORO_CROSS_TRIPLET s390x-linux-gnu)
set(TALVORO_CROSS_PROCESSOR s390x)
set(TALVORO_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
