# Flags every target of ours shares.
add_library(tarnix_options INTERFACE)
target_compile_features(tarnix_options INTERFACE cxx_std_20)
target_compile_definitions(tarnix_options INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_USE_QSTRINGBUILDER QT_NO_KEYWORDS QT_NO_URL_CAST_FROM_STRING)
target_compile_options(tarnix_options INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -fcoroutines)
if(TARNIX_WARNINGS_AS_ERRORS)
  target_compile_options(tarnix_options INTERFACE -Werror)
endif()
# The sanitize preset: every target of ours with AddressSanitizer and UndefinedBehaviorSanitizer, so a
# coroutine that resumes into a freed object, or any other use after free, ends its test at once.
option(TARNIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TARNIX_SANITIZE)
  target_compile_options(tarnix_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(tarnix_options INTERFACE -fsanitize=address,undefined)
endif()
