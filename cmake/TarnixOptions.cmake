# Flags every target of ours shares. Qt's, QCoro's and nlohmann-json's headers come in as system
# includes (CMake's way with imported targets and /usr/include), so these warnings judge our own code.
add_library(tarnix_options INTERFACE)
target_compile_features(tarnix_options INTERFACE cxx_std_20)
# Qt 6.4 reads QT_DISABLE_DEPRECATED_BEFORE, later versions QT_DISABLE_DEPRECATED_UP_TO: both leave out
# what Qt deprecated up to 6.4, the oldest Qt we build with.
target_compile_definitions(tarnix_options INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_USE_QSTRINGBUILDER QT_NO_KEYWORDS QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_DISABLE_DEPRECATED_BEFORE=0x060400 QT_DISABLE_DEPRECATED_UP_TO=0x060400)
# The Win32 layer's cross build (tests/windows) is held to the same warnings.
set(TARNIX_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wshadow -Wold-style-cast -Wcast-qual -Wextra-semi)
target_compile_options(tarnix_options INTERFACE ${TARNIX_WARNINGS} -fcoroutines)
if(TARNIX_WARNINGS_AS_ERRORS)
  target_compile_options(tarnix_options INTERFACE -Werror)
endif()
# Unused functions and data are left out of the programs, and the relative relocations of a PIE
# program are packed (glibc 2.36, binutils 2.38): their table is otherwise read whole at every start
# and stays resident, about 150 KB of the program's memory.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  include(CheckLinkerFlag)
  target_compile_options(tarnix_options INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(tarnix_options INTERFACE LINKER:--gc-sections)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" TARNIX_HAS_PACKED_RELOCS)
  if(TARNIX_HAS_PACKED_RELOCS)
    target_link_options(tarnix_options INTERFACE LINKER:-z,pack-relative-relocs)
  endif()
endif()
# The sanitize preset: every target of ours with AddressSanitizer and UndefinedBehaviorSanitizer, so a
# coroutine that resumes into a freed object, or any other use after free, ends its test at once.
option(TARNIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TARNIX_SANITIZE)
  target_compile_options(tarnix_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(tarnix_options INTERFACE -fsanitize=address,undefined)
endif()
