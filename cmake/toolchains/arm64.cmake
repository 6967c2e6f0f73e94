# Cross build for 64-bit Arm (aarch64) Linux, little-endian.
set(TALVORO_CROSS_ARCH arm64)
set(TALVORO_CROSS_TRIPLET aarch64-linux-gnu)
set(TALVORO_CROSS_PROCESSOR aarch64)
set(TALVORO_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
