# One call adds a library, a program or a test suite.  Sources are listed
# explicitly; include directories, libraries, definitions, labels and
# time-outs are handled here in one place (the sanitizers: Sanitizers.cmake).
include_guard(GLOBAL)

# supervision_add_library(<name> [INTERFACE]
#     SOURCES <files...>            (none for an INTERFACE library)
#     INCLUDES <dirs...>            public include directories (default: include)
#     LIBRARIES <targets...>        linked PUBLIC
#     PRIVATE_LIBRARIES <targets...>
#     DEFINITIONS <defs...>)        private compile definitions
function(supervision_add_library name)
    cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;INCLUDES;LIBRARIES;PRIVATE_LIBRARIES;DEFINITIONS" ${ARGN})
    if(NOT ARG_INCLUDES)
        set(ARG_INCLUDES include)
    endif()
    if(ARG_INTERFACE)
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${ARG_INCLUDES})
        target_link_libraries(${name} INTERFACE ${ARG_LIBRARIES})
        return()
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
    target_link_libraries(${name} PUBLIC ${ARG_LIBRARIES} PRIVATE ${ARG_PRIVATE_LIBRARIES})
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
endfunction()

# supervision_configure_text(<template> <output> <text file>)
# Writes <output> from <template> with @text@ replaced by the content of
# <text file> (e.g. into a raw string literal), and configures again when
# that file changes.
function(supervision_configure_text template output text_file)
    file(READ "${text_file}" text)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${text_file}")
    configure_file("${template}" "${output}" @ONLY)
endfunction()

# supervision_install_config(<file> <directory>)
# Installs the configuration file <file> into the absolute <directory> under
# /etc (e.g. /etc/comrouterd) only where none is there yet: a file that the
# operator edited is kept by every later install.  The shipped default always
# goes to <prefix>/share/supervision/<directory below /etc>/, for comparison.
function(supervision_install_config file directory)
    get_filename_component(source "${file}" ABSOLUTE)
    get_filename_component(name "${file}" NAME)
    file(RELATIVE_PATH below /etc "${directory}")
    set(default_dir share/supervision)
    if(below)
        string(APPEND default_dir /${below})
    endif()
    install(FILES "${source}" DESTINATION ${default_dir})
    install(CODE "
        set(supervision_config \"\$ENV{DESTDIR}${directory}/${name}\")
        if(EXISTS \"\${supervision_config}\")
            message(STATUS \"Kept: \${supervision_config} (the shipped default: \${CMAKE_INSTALL_PREFIX}/${default_dir}/${name})\")
        else()
            file(INSTALL DESTINATION \"${directory}\" TYPE FILE FILES \"${source}\")
        endif()")
endfunction()

# supervision_pass_programs(<target> <programs...>)
# Builds each program before <target> and passes its path to <target>'s
# sources as <PROGRAM>_PATH="<its file>" (e.g. comrouterd -> COMROUTERD_PATH,
# tessary_test_peer -> TESSARY_TEST_PEER_PATH).
function(supervision_pass_programs target)
    foreach(program IN LISTS ARGN)
        string(TOUPPER "${program}" macro)
        target_compile_definitions(${target} PRIVATE ${macro}_PATH="$<TARGET_FILE:${program}>")
        add_dependencies(${target} ${program})
    endforeach()
endfunction()

# supervision_add_program(<name>
#     SOURCES <files...>
#     LIBRARIES <targets...>
#     PROGRAMS <targets...>         as for supervision_add_gtest (programs it starts)
#     DEFINITIONS <defs...>
#     INCLUDES <dirs...>)           private include directories
function(supervision_add_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;PROGRAMS;DEFINITIONS;INCLUDES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    supervision_pass_programs(${name} ${ARG_PROGRAMS})
endfunction()

# supervision_add_gtest(<name>
#     SOURCES <files...>
#     LIBRARIES <targets...>        besides GoogleTest, GoogleMock and test_support
#     PROGRAMS <targets...>         built first and passed as <TARGET>_PATH (supervision_pass_programs)
#     DEFINITIONS <defs...>
#     INCLUDES <dirs...>
#     LABELS <labels...>
#     TIMING <regexes...>           test cases (full names) whose pass depends on a time bound: label timing
#     TIMEOUT <seconds>)            per test case; default 120
# Builds the test program and registers each of its test cases with CTest.
function(supervision_add_gtest name)
    if(NOT SUPERVISION_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES;PROGRAMS;DEFINITIONS;INCLUDES;LABELS;TIMING" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} test_support GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    supervision_pass_programs(${name} ${ARG_PROGRAMS})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    # gtest_discover_tests flattens its properties into one list, which would
    # keep only the first of several labels: the labels are set on the
    # discovered tests (the list ${name}_TESTS) by a file that CTest reads
    # after the discovered tests.
    # TIMING adds the label timing to the test cases whose names match.
    if(ARG_LABELS OR ARG_TIMING)
        list(JOIN ARG_TIMING "|" timing)
        set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
        file(WRITE "${labels_file}"
             "foreach(test IN LISTS ${name}_TESTS)\n"
             "  set(labels \"${ARG_LABELS}\")\n"
             "  if(NOT \"${timing}\" STREQUAL \"\" AND test MATCHES \"${timing}\")\n"
             "    list(APPEND labels timing)\n"
             "  endif()\n"
             "  if(labels)\n"
             "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")\n"
             "  endif()\n"
             "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
    endif()
endfunction()

# supervision_add_fuzz(<name>
#     TEST <test name>
#     SOURCES <files...>            LLVMFuzzerTestOneInput, and LLVMFuzzerInitialize if any
#     LIBRARIES <targets...>
#     CORPUS <dir>)                 the seed inputs
# A libFuzzer target.  libFuzzer comes with clang while the main build uses
# g++, so the target is built in a clang build of its own
# (tests/fuzz/standalone, which sets SUPERVISION_FUZZ): there this adds the
# program <name> and <name>_replay, the same target without libFuzzer that
# replays a directory of inputs (tests/fuzz/replay.cpp).  In the plain build
# with tests it adds the CTest test <test name> (label nosanitize) that builds
# <name> in the one such build (<build>/clang-fuzz) and runs it for 20 s
# over its seeds (tests/fuzz/run_fuzz.sh), within 600 s for both on a loaded
# machine; without clang++ the test is left out.
function(supervision_add_fuzz name)
    cmake_parse_arguments(ARG "" "TEST;CORPUS" "SOURCES;LIBRARIES" ${ARGN})
    set(fuzz_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/fuzz)
    if(SUPERVISION_FUZZ)
        add_executable(${name} ${ARG_SOURCES})
        target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        supervision_add_program(${name}_replay SOURCES ${ARG_SOURCES} ${fuzz_dir}/replay.cpp LIBRARIES ${ARG_LIBRARIES})
    elseif(SUPERVISION_TESTS AND NOT SUPERVISION_ASAN AND NOT SUPERVISION_TSAN)
        find_program(SUPERVISION_FUZZ_CLANGXX clang++)
        if(SUPERVISION_FUZZ_CLANGXX)
            # One clang build for every target, taken by one test at a time.
            add_test(NAME ${ARG_TEST} COMMAND ${fuzz_dir}/run_fuzz.sh ${PROJECT_BINARY_DIR}/clang-fuzz ${name}
                                              ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
            set_tests_properties(${ARG_TEST} PROPERTIES LABELS nosanitize TIMEOUT 600 RESOURCE_LOCK clang-fuzz)
        endif()
    endif()
endfunction()
