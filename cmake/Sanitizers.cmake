# The sanitizer builds: SUPERVISION_ASAN (AddressSanitizer with
# UndefinedBehaviorSanitizer) and SUPERVISION_TSAN (ThreadSanitizer) apply to
# everything the build compiles and links.  Tests of a TSan build run with
# tests/tsan.supp (cmake/Targets.cmake).
include_guard(GLOBAL)

option(SUPERVISION_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SUPERVISION_TSAN "Build with ThreadSanitizer" OFF)
if(SUPERVISION_ASAN AND SUPERVISION_TSAN)
    message(FATAL_ERROR "SUPERVISION_ASAN and SUPERVISION_TSAN exclude each other")
endif()

if(SUPERVISION_ASAN)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(SUPERVISION_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
