# Cross-compiles for 32-bit Windows with Debian's mingw-w64 i686 toolchain
# (packages g++-mingw-w64-i686 and binutils-mingw-w64-i686), POSIX-thread
# variant of the compilers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QORA_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QORA_MINGW_PREFIX}-windres)
set(CMAKE_AR ${QORA_MINGW_PREFIX}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${QORA_MINGW_PREFIX}-ranlib CACHE FILEPATH "Archive indexer")
find_program(QORA_DLLTOOL ${QORA_MINGW_PREFIX}-dlltool REQUIRED)
find_program(QORA_OBJDUMP ${QORA_MINGW_PREFIX}-objdump REQUIRED)

# Headers and libraries come from the toolchain's own tree only; programs
# (the build tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The stand-ins and the tests carry the toolchain's runtime inside them, so
# they run with no mingw DLL beside them. (The module links no runtime but
# the system C library's import library; for it this changes nothing.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The tests run under Wine, in a Wine prefix of the build's own.
get_filename_component(QORA_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QORA_WINE_RUN} ${CMAKE_BINARY_DIR}/wineprefix)
