# The sanitizer builds: SUPERVISION_ASAN (AddressSanitizer with
# UndefinedBehaviorSanitizer) and SUPERVISION_TSAN (ThreadSanitizer) apply to
# everything the build compiles and links.  Every program of a TSan build
# carries the suppressions of tests/tsan.supp compiled in
# (supervision_sanitize_programs), so they apply to a program whichever user
# runs it, also one that may not read the checkout.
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

# Adds the ThreadSanitizer suppressions to every program of this directory
# and the ones below it; called once, after every target is defined.
function(supervision_sanitize_programs)
    if(NOT SUPERVISION_TSAN)
        return()
    endif()
    set(source "${PROJECT_BINARY_DIR}/generated/tsan_suppressions.cpp")
    supervision_configure_text(${PROJECT_SOURCE_DIR}/cmake/templates/tsan_suppressions.cpp.in ${source}
                               ${PROJECT_SOURCE_DIR}/tests/tsan.supp)
    set(directories "${CMAKE_CURRENT_SOURCE_DIR}")
    while(directories)
        list(POP_FRONT directories directory)
        get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "EXECUTABLE")
                target_sources(${target} PRIVATE "${source}")
            endif()
        endforeach()
        get_property(below DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
        list(APPEND directories ${below})
    endwhile()
endfunction()
