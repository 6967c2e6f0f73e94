# Cross build for 32-bit Arm (ARMv7, hard float) Linux, little-endian: the
# word size of most routers.
set(TALVORO_CROSS_ARCH armhf)
set(TALVORO_CROSS_TRIPLET arm-linux-gnueabihf)
set(TALVORO_CROSS_PROCESSOR arm)
set(TALVORO_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
