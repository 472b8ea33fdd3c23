# Cross build for AArch64 with Debian's g++-aarch64-linux-gnu.
#
# Libraries come from Debian multiarch (scripts/install-deps installs them):
# libtalloc-dev:arm64, libgtest-dev:arm64 and libgmock-dev:arm64 put their
# static archives and CMake/pkg-config files in /usr/lib/aarch64-linux-gnu,
# while the headers in /usr/include are shared with the native packages.
# Using the packaged arm64 GoogleTest (rather than building /usr/src/googletest
# with the cross compiler) keeps find_package(GTest) working unchanged.
#
#   cmake -G Ninja -S . -B build-aarch64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Makes find_library and find_package look in /usr/lib/aarch64-linux-gnu
# (and never in the host's x86_64 directory).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# ovrin and the test programs are linked fully static so that they run in a
# bare initramfs (OVRIN_STATIC adds -static to everything built on
# ovrin_core; run-as-user is always static). -static is not forced on every
# executable: the dynamically linked guest programs must stay dynamic.
set(OVRIN_STATIC ON CACHE BOOL "Link ovrin and the tests fully statically")
# A static link cannot use the shared object that find_library would prefer.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg_check_modules must read the arm64 .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Lets gtest_discover_tests list the tests at build time. Tests themselves
# run on a real AArch64 kernel (tests/vm/run-aarch64-suite): ptrace does not
# work under user-mode emulation.
# QEMU is the unpacked copy that tests/qemu/fetch-assets keeps (an installed one would register
# binfmt_misc handlers).
if(DEFINED ENV{OVRIN_QEMU_CACHE})
    set(OVRIN_QEMU_CACHE $ENV{OVRIN_QEMU_CACHE})
else()
    set(OVRIN_QEMU_CACHE /var/cache/ovrin/qemu)
endif()
find_program(OVRIN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64
             HINTS ${OVRIN_QEMU_CACHE}/amd64/usr/bin)
if(OVRIN_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OVRIN_QEMU_AARCH64})
endif()
