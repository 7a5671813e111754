# Cross-builds for 64-bit Windows with Debian's mingw-w64 (scripts/setup-windows.sh).
# The libraries come from the sysroot that scripts/build-windows-deps.sh fills:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# Outside the clone, so a fresh clone or a cleaned tree reuses the libraries.
if(DEFINED ENV{VK_WIN_SYSROOT})
  set(_vk_win_sysroot "$ENV{VK_WIN_SYSROOT}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_vk_win_sysroot "$ENV{XDG_CACHE_HOME}/velkaro-win-sysroot")
else()
  set(_vk_win_sysroot "$ENV{HOME}/.cache/velkaro-win-sysroot")
endif()
set(VK_WIN_SYSROOT "${_vk_win_sysroot}" CACHE PATH "Windows libraries built by scripts/build-windows-deps.sh")
# try_compile projects read this file again without the main project's cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VK_WIN_SYSROOT)

# The -posix drivers, named outright: their thread model gives std::thread and
# std::mutex, the -win32 one does not, whatever the alternatives point to.
set(_vk_triple x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_vk_triple}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_vk_triple}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_vk_triple}-windres)
find_program(CMAKE_AR NAMES ${_vk_triple}-ar)
find_program(CMAKE_RANLIB NAMES ${_vk_triple}-ranlib)
find_program(CMAKE_OBJDUMP NAMES ${_vk_triple}-objdump)
find_program(CMAKE_STRIP NAMES ${_vk_triple}-strip)

# The sysroot has static libraries only, and the executables carry the C and
# C++ runtimes and winpthread, so they run with nothing beside them; the
# libraries too (a planted test library must load where nothing else is).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's header-only libraries (Boost, nlohmann/json, fmt, stb) reach the
# compiler through a folder of links: /usr/include itself would put glibc's
# headers before mingw's.
set(CMAKE_C_FLAGS_INIT "-isystem ${VK_WIN_SYSROOT}/include-staged")
# __FILE__ at a library's throw sites (Beast's BOOST_THROW_EXCEPTION) and in
# our own sources would carry this machine's folders into the exe: they are
# written relative to the sysroot, the sources and the build tree instead.
foreach(_vk_dir "${VK_WIN_SYSROOT}" "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
  if(_vk_dir)
    string(APPEND CMAKE_C_FLAGS_INIT " -ffile-prefix-map=${_vk_dir}/=")
  endif()
endforeach()
# GCC 12's std::binary_semaphore waits through libstdc++'s atomic-wait
# emulation on Windows, which loses wake-ups (GCC bug 106183): the
# std::stop_callback behind every interruptible sleep then hangs its thread for
# good. POSIX semaphores (winpthreads) take its place; every unit must agree.
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -D_GLIBCXX_USE_POSIX_SEMAPHORE=1")

set(CMAKE_FIND_ROOT_PATH "${VK_WIN_SYSROOT}" /usr/${_vk_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the sysroot's .pc files and never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${VK_WIN_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# ctest and gtest_discover_tests run the executables under Wine. The wine
# wrapper only picks /usr/lib/wine/wine64 when wine32 is absent, and complains
# about that on every start, so the 64-bit loader is called directly. Wine's
# own diagnostics would mix with the programs' output: off unless asked for.
set(VK_WINEDEBUG "-all" CACHE STRING "WINEDEBUG of the executables run under Wine")
find_program(VK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=${VK_WINEDEBUG} ${VK_WINE})
endif()
