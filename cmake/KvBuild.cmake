# Shared build settings and helpers for every module.

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wshadow=local)
endif()
# Clang checks the lock annotations of platform/thread_annotations.h (GCC has no such analysis).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()
# Under ThreadSanitizer GCC warns at every standalone fence that the sanitizer does not model one
# (-Wtsan): a fact about the tool, the same on every build, not a fault of the code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  add_compile_options(-Wno-tsan)
endif()
# CI turns this on (scripts/lib/build-steps.sh passes KV_WARNINGS_AS_ERRORS from the environment,
# .ci/run sets it), so that a new warning fails there; off for everyone else, whose compiler may
# be newer and warn about more.
option(KV_WARNINGS_AS_ERRORS "Fail the build on any compiler warning" OFF)
if(KV_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

# Line tables and function names are all that backtraces, sanitizer reports and the crash
# reporter read; full debug info would triple the objects and the link time. A developer who
# wants it for a debugger configures with -DKV_FULL_DEBUG_INFO=ON.
option(KV_FULL_DEBUG_INFO "Full debug information instead of line tables" OFF)
if(NOT KV_FULL_DEBUG_INFO AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# mold links the test programs several times faster than the default linker.
find_program(KV_MOLD mold)
if(KV_MOLD AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_link_options(-fuse-ld=mold)
endif()

# Objects name source files relative to the checkout, so that a clone in another folder builds
# the same bytes and the compiler cache (whose base directory is the checkout, see the presets)
# serves it.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

if(KV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT KV_SANITIZE)
    message(FATAL_ERROR "KV_FUZZ needs clang and KV_SANITIZE (use the 'asan' preset)")
  endif()
  # The sanitizer build serves the fuzz targets too: every library is also instrumented for
  # coverage, and only fuzz targets link the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

include(GoogleTest)

# Every library and program compiles as unity builds: most files spend most of their compile
# time parsing the same framework headers (Qt, GStreamer, GoogleTest, JSON), so compiling a few
# together costs far less than compiling each alone. A file that cannot share (names that collide
# in anonymous namespaces) opts out with the source property SKIP_UNITY_BUILD_INCLUSION. A
# developer who prefers rebuilding one file at a time configures with -DKV_UNITY=OFF.
option(KV_UNITY "Compile the files of each target in unity batches" ON)
set(CMAKE_UNITY_BUILD ${KV_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

# kv_relocatable_unity_batches()
# CMake's unity sources include each file by its absolute path, so a clone in another folder
# compiles different text and the compiler cache finds its objects only after running the
# preprocessor again (or not at all). Each target's batches are written here instead, naming
# the files relative to the batch, which lies in the build folder inside the checkout: the same
# text in every clone. Targets that run moc keep CMake's batches (moc must see their files as
# sources). Called once, after every target is defined.
function(kv_relocatable_unity_batches)
  if(NOT KV_UNITY)
    return()
  endif()
  set(folders "${PROJECT_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      _kv_write_unity_batches(${target})
    endforeach()
  endwhile()
endfunction()

function(_kv_write_unity_batches target)
  get_target_property(type ${target} TYPE)
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(automoc ${target} AUTOMOC)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR NOT unity OR automoc)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir "${binary_dir}/${target}_batches")
  set(kept "")
  set(includes "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE file)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${file}" NORMALIZE in_tree)
    get_source_file_property(skip "${file}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated "${file}" TARGET_DIRECTORY ${target} GENERATED)
    if(NOT file MATCHES "\\.cpp$" OR NOT in_tree OR skip OR generated)
      list(APPEND kept "${source}")
      continue()
    endif()
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${batch_dir}" OUTPUT_VARIABLE relative)
    list(APPEND includes "#include \"${relative}\"\n")
  endforeach()
  set(index 0)
  set(batch_files "")
  list(LENGTH includes count)
  while(index LESS count)
    list(SUBLIST includes ${index} ${CMAKE_UNITY_BUILD_BATCH_SIZE} lines)
    math(EXPR number "${index} / ${CMAKE_UNITY_BUILD_BATCH_SIZE}")
    string(JOIN "" content "// Generated: a unity batch of ${target}.\n" ${lines})
    file(CONFIGURE OUTPUT "${batch_dir}/batch_${number}.cxx" CONTENT "${content}")
    list(APPEND batch_files "${batch_dir}/batch_${number}.cxx")
    math(EXPR index "${index} + ${CMAKE_UNITY_BUILD_BATCH_SIZE}")
  endwhile()
  # The batched files leave the target's own list (the batches include them), for this target only.
  set_target_properties(${target} PROPERTIES SOURCES "${kept}" UNITY_BUILD OFF)
  if(batch_files)
    set_property(TARGET ${target} APPEND PROPERTY SOURCES ${batch_files})
  endif()
endfunction()

# kv_compile_x11_files_alone(<target>...)
# X11's headers define macros (None, Bool, Status, CursorShape ...) that break the headers of Qt
# and others compiled after them in the same unity batch; the targets' files that include them
# compile alone.
function(kv_compile_x11_files_alone)
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${folder}" OUTPUT_VARIABLE file)
      if(file MATCHES "\\.(c|cpp)$" AND EXISTS "${file}")
        file(STRINGS "${file}" x11_include REGEX "^#include <X11/" LIMIT_COUNT 1)
        if(x11_include)
          set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# The program's QML modules all lie in this one import folder of the build, as the build lays
# them out (each view beside its module's qmldir and the types of its C++ models), where the
# tests' qmllint reads them (app/interface/tests/qml_files_pass_qmllint.cmake).
set(KV_QML_IMPORTS "${PROJECT_BINARY_DIR}/qml")

# kv_add_qml_module(<target> URI <uri> QML_FILES <file>...)
# The views of <target> as one QML module: the QML compiler compiles them into the target and
# checks their bindings against the types the target registers (QML_ELEMENT). Each view lies in
# the resources at qrc:/<uri as a folder>/<file name>. No plugin: the program calls the generated
# qml_register_types_<uri with underscores>() once, and adds "qrc:/" to its engine's import paths.
function(kv_add_qml_module target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "URI" "QML_FILES")
  foreach(view IN LISTS ARG_QML_FILES)
    cmake_path(GET view FILENAME name)
    set_source_files_properties(${view} PROPERTIES QT_RESOURCE_ALIAS ${name})
  endforeach()
  string(REPLACE "." "/" folder "${ARG_URI}")
  qt_add_qml_module(${target}
    URI ${ARG_URI}
    VERSION 1.0
    RESOURCE_PREFIX /
    OUTPUT_DIRECTORY "${KV_QML_IMPORTS}/${folder}"
    NO_PLUGIN
    DEPENDENCIES QtQuick
    QML_FILES ${ARG_QML_FILES})
  # The QML compiler's generated functions declare locals named like their own parameters.
  get_target_property(compiled ${target} SOURCES)
  list(FILTER compiled INCLUDE REGEX "/\\.rcc/qmlcache/.*\\.cpp$")
  set_source_files_properties(${compiled} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-shadow=local>)
endfunction()

# Where the reporting stack's requests go in tests: nowhere (a closed port on the loopback).
set(KV_TEST_REPORTING_ADDRESSES
  "QUENDA_SETTINGS_URL=set:https://127.0.0.1:1"
  "QUENDA_INSTALLATIONS_URL=set:https://127.0.0.1:1"
  "QUENDA_LOG_UPLOAD_URL=set:https://127.0.0.1:1"
  "KV_CRASHNEST_SETTINGS_HOST=set:127.0.0.1:1")

# What the tests' resolver (testing/loopback_resolver.c) says when it refuses a name: a test whose
# output holds it fails, besides the run (scripts/test) that lists every refusal.
set(KV_RESOLVER_REFUSAL "loopback resolver: tests stay on this machine")

# That resolver (built by testing/) and the file its refusals go to, which scripts/test reads and
# fails on. Every test has both in its own environment (ENVIRONMENT_MODIFICATION), so that every
# way of running it (ctest with or without a preset, scripts/test) runs it guarded: kv_add_tests
# sets them on its tests, kv_guard_tests on those registered with add_test.
set(KV_LOOPBACK_RESOLVER "${CMAKE_BINARY_DIR}/testing/loopback_resolver.so")
set(KV_TEST_RESOLVER_GUARD
  "LD_PRELOAD=path_list_prepend:${KV_LOOPBACK_RESOLVER}"
  "KV_RESOLVER_REFUSALS=set:${CMAKE_BINARY_DIR}/resolver-refusals.log")

# kv_guard_tests(<test>...): tests registered with add_test in the calling directory run with the
# resolver guard.
function(kv_guard_tests)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${KV_TEST_RESOLVER_GUARD})
endfunction()

# kv_add_bare_keyring_test(NAME TARGET LABELS <labels> TIMEOUT <s>)
# Runs the test program TARGET as the one test NAME inside a private session bus of its own with a
# keyring daemon that the program itself sets up (platform/tests/with-keyring.sh --bare), guarded
# like every test. Not registered, with a note, where dbus-run-session or the daemon is missing.
find_program(KV_DBUS_RUN_SESSION dbus-run-session)
find_program(KV_GNOME_KEYRING_DAEMON gnome-keyring-daemon)
function(kv_add_bare_keyring_test name target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT (KV_DBUS_RUN_SESSION AND KV_GNOME_KEYRING_DAEMON))
    message(STATUS "dbus-run-session or gnome-keyring-daemon missing: ${name} is not registered")
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/platform/tests/with-keyring.sh --bare $<TARGET_FILE:${target}>)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
  kv_guard_tests(${name})
endfunction()

# kv_add_tests(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [PROPERTIES <prop> <value>...]
#              [THREADED_SUITES <suite>...])
# One gtest executable per module, its cases registered with ctest under the given labels.
#
# THREADED_SUITES names the suites of the executable (the first argument of TEST, TEST_F or TEST_P,
# without an instantiation's prefix) whose tests start a thread, their own or one of the code they
# test (a worker queue, a reader of X events, a signal watcher, a capture or media thread). Their
# tests also get the label `threads`, which is what the ThreadSanitizer stage runs (scripts/test
# --tsan), and the executable is built by the target `threaded_tests`. A suite that starts a
# thread is named here when it is written; a test registered with add_test instead adds
# `threads` to its LABELS and its program to `threaded_tests` itself.
function(kv_add_tests name)
  cmake_parse_arguments(ARG "" "" "LABELS;SOURCES;LIBS;PROPERTIES;THREADED_SUITES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock kv_test_main)
  add_dependencies(${name} kv_loopback_resolver)
  set_property(GLOBAL APPEND PROPERTY KV_TEST_TARGETS ${name})
  set_property(GLOBAL PROPERTY KV_TEST_LABELS_${name} ${ARG_LABELS})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARG_PROPERTIES})
  # Labels are applied by a script that ctest reads after the discovered tests: passed through
  # PROPERTIES, a list of several labels loses its separators and only the first survives. The
  # same script points the reporting stack's service addresses at a closed loopback port, so that
  # no test (nor a host program a test starts) reaches out for them (tests that talk to the
  # stand-in set their own), and preloads the resolver guard. A test whose output says the
  # resolver refused a name fails.
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  set(threaded "")
  if(ARG_THREADED_SUITES)
    set_property(GLOBAL APPEND PROPERTY KV_THREADED_TEST_TARGETS ${name})
    list(JOIN ARG_THREADED_SUITES "|" suites)
    string(CONCAT threaded
      "  foreach(test IN LISTS ${name}_TESTS)\n"
      "    if(test MATCHES \"(^|/)(${suites})\\\\.\")\n"
      "      set_tests_properties(\${test} PROPERTIES LABELS \"${ARG_LABELS};threads\")\n"
      "    endif()\n"
      "  endforeach()\n")
  endif()
  file(WRITE "${label_script}"
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"\n"
    "    ENVIRONMENT_MODIFICATION \"${KV_TEST_REPORTING_ADDRESSES};${KV_TEST_RESOLVER_GUARD}\"\n"
    "    FAIL_REGULAR_EXPRESSION \"${KV_RESOLVER_REFUSAL}\")\n"
    "${threaded}"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
endfunction()

# kv_target_paths(<target> <NAME> <path> [<NAME> <path>...])
# Files and programs a target's code names by the macro NAME (a C string): test data in the
# checkout, programs in the build. The absolute paths go into one small generated source file,
# not onto the compiler's command line, so that every other file of the target compiles to the
# same bytes in a clone in another folder and the compiler cache serves it there.
function(kv_target_paths target)
  set(declarations "#pragma once\n")
  set(definitions "#include \"${target}_paths.h\"\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND declarations "extern \"C\" const char kv_path_${name}[];\n#define ${name} kv_path_${name}\n")
    string(APPEND definitions "extern \"C\" const char kv_path_${name}[] = \"${value}\";\n")
  endwhile()
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths")
  file(GENERATE OUTPUT "${folder}/${target}_paths.h" CONTENT "${declarations}")
  file(GENERATE OUTPUT "${folder}/${target}_paths.cpp" CONTENT "${definitions}")
  target_sources(${target} PRIVATE "${folder}/${target}_paths.cpp")
  set_source_files_properties("${folder}/${target}_paths.cpp" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_compile_options(${target} PUBLIC "SHELL:-include ${folder}/${target}_paths.h")
endfunction()

# kv_add_fuzzer(<name> SOURCES <file>... LIBS <lib>...)
# A libFuzzer target, built only with KV_FUZZ; scripts/fuzz runs each for a fixed time.
function(kv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KV_FUZZERS ${name})
endfunction()

# The tests that the sanitizer builds run (AddressSanitizer with UndefinedBehaviorSanitizer, and
# ThreadSanitizer for the suites that start threads): all but those of these labels. Both are sized
# to finish on a two-core machine after the other stages: the modules' own tests run instrumented,
# while whole-system runs, the interface and the shell (whose Qt Quick stack would double an
# instrumented build), the tests against a private X server (slow and timing-bound when
# instrumented), the media pipelines and the tests against a keyring daemon (both of which need the
# slow whole-stack unwinder for their libraries' leak suppressions), the stand-in service, avahi and
# a browser run in the normal build only, as do the test script's own checks (no code of ours runs
# in them).
set(KV_UNSANITIZED_LABELS e2e standin browser avahi scripts ui shell media keyring x11)

# kv_add_sanitized_tests_targets(): the target `sanitized_tests` builds the test programs whose
# labels are none of KV_UNSANITIZED_LABELS, and `threaded_tests` those of them with suites that
# start threads (THREADED_SUITES of kv_add_tests); scripts/test reads the labels' regular
# expression from the build folder. Called once, after every module.
function(kv_add_sanitized_tests_targets)
  get_property(targets GLOBAL PROPERTY KV_TEST_TARGETS)
  get_property(threaded_targets GLOBAL PROPERTY KV_THREADED_TEST_TARGETS)
  set(sanitized "")
  set(threaded "")
  foreach(target IN LISTS targets)
    get_property(labels GLOBAL PROPERTY KV_TEST_LABELS_${target})
    set(excluded FALSE)
    foreach(label IN LISTS labels)
      if(label IN_LIST KV_UNSANITIZED_LABELS)
        set(excluded TRUE)
      endif()
    endforeach()
    if(NOT excluded)
      list(APPEND sanitized ${target})
      if(target IN_LIST threaded_targets)
        list(APPEND threaded ${target})
      endif()
    endif()
  endforeach()
  add_custom_target(sanitized_tests DEPENDS ${sanitized})
  add_custom_target(threaded_tests DEPENDS ${threaded})
  list(JOIN KV_UNSANITIZED_LABELS "|" regex)
  file(WRITE "${CMAKE_BINARY_DIR}/unsanitized-labels" "${regex}\n")
endfunction()
