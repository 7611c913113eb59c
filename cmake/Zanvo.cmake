# Helpers shared by the project's CMake files.

set(ZANVO_SANDBOX "${PROJECT_SOURCE_DIR}/testing/sandbox/sandbox" CACHE INTERNAL "")

# zanvo_add_existing_subdirectories(<folder>...): adds, in order, each folder that has a
# CMakeLists.txt. A macro, so the folders are added from the caller's own scope.
macro(zanvo_add_existing_subdirectories)
  foreach(zanvo_folder ${ARGN})
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${zanvo_folder}/CMakeLists.txt")
      add_subdirectory(${zanvo_folder})
    endif()
  endforeach()
endmacro()

# The sandbox's command line into <out>, with the private hosts file when <hosts> is not empty.
# The build folder stays reachable inside, also when it lies under /tmp.
function(zanvo_sandbox_command out hosts)
  set(command "${ZANVO_SANDBOX}" --reach "${PROJECT_BINARY_DIR}")
  if(hosts)
    list(APPEND command --hosts "${hosts}")
  endif()
  set(${out} "${command}" PARENT_SCOPE)
endfunction()

# zanvo_sandboxed_gtest(<target> [HOSTS <file>] [TIMEOUT <s>] [WRAPPER <command>...])
# Registers every GoogleTest case of <target> with CTest; each case runs inside the sandbox
# (private mount and network namespaces), so it may use the product's paths and the network.
# A WRAPPER command, given the case's command line, runs it there.
function(zanvo_sandboxed_gtest target)
  cmake_parse_arguments(arg "" "HOSTS;TIMEOUT" "WRAPPER" ${ARGN})
  zanvo_sandbox_command(emulator "${arg_HOSTS}")
  list(APPEND emulator -- ${arg_WRAPPER})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS sandbox)
endfunction()

# zanvo_gtest(<target>): registers the cases of a test binary that needs no sandbox.
function(zanvo_gtest target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
endfunction()

# zanvo_add_sandbox_test(NAME <name> [HOSTS <file>] COMMAND <cmd> [args...])
# A plain CTest test (a script, a program) run inside the sandbox.
function(zanvo_add_sandbox_test)
  cmake_parse_arguments(arg "" "NAME;HOSTS;TIMEOUT" "COMMAND" ${ARGN})
  zanvo_sandbox_command(emulator "${arg_HOSTS}")
  add_test(NAME ${arg_NAME} COMMAND ${emulator} -- ${arg_COMMAND})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS sandbox)
endfunction()

# Fuzzing (ZANVO_FUZZ, clang only): every unit is built with coverage and AddressSanitizer,
# so that the code under the fuzz targets is instrumented too.
if(ZANVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZANVO_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
  add_custom_target(zanvo_fuzz)
endif()

# zanvo_fuzz_target(NAME <name> SOURCES <files...> [LIBS <libraries...>] [CORPUS <dir>]
#                   [SECONDS <n>])
# A libFuzzer target (it defines LLVMFuzzerTestOneInput), built only with ZANVO_FUZZ, plus a
# CTest test labelled "fuzz" that runs it for a few seconds (default 10) from the seed inputs
# in CORPUS (optional, read only). New inputs go to a corpus folder in the build tree. All
# fuzz targets build with: cmake --build <dir> --target zanvo_fuzz
function(zanvo_fuzz_target)
  if(NOT ZANVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(arg "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT arg_NAME OR NOT arg_SOURCES)
    message(FATAL_ERROR "zanvo_fuzz_target: NAME and SOURCES are required")
  endif()
  if(NOT arg_SECONDS)
    set(arg_SECONDS 10)
  endif()
  add_executable(${arg_NAME} ${arg_SOURCES})
  target_compile_options(${arg_NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${arg_NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(${arg_NAME} PRIVATE ${arg_LIBS})
  add_dependencies(zanvo_fuzz ${arg_NAME})

  set(work "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.fuzz")
  file(MAKE_DIRECTORY "${work}/corpus")
  set(corpora "${work}/corpus")
  if(arg_CORPUS)
    list(APPEND corpora "${arg_CORPUS}")
  endif()
  add_test(NAME ${arg_NAME}
    COMMAND ${arg_NAME} -max_total_time=${arg_SECONDS} -timeout=10 -print_final_stats=1
            -artifact_prefix=${work}/ ${corpora}
    WORKING_DIRECTORY "${work}")
  math(EXPR limit "${arg_SECONDS} * 3 + 30")
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()
