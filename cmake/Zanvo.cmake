# Helpers shared by the project's CMake files.

set(ZANVO_SANDBOX "${PROJECT_SOURCE_DIR}/testing/sandbox/sandbox" CACHE INTERNAL "")

# zanvo_sandboxed_gtest(<target> [HOSTS <file>] [TIMEOUT <s>])
# Registers every GoogleTest case of <target> with CTest; each case runs inside the sandbox
# (private mount and network namespaces), so it may use the product's paths and the network.
function(zanvo_sandboxed_gtest target)
  cmake_parse_arguments(arg "" "HOSTS;TIMEOUT" "" ${ARGN})
  set(emulator "${ZANVO_SANDBOX}")
  if(arg_HOSTS)
    list(APPEND emulator --hosts "${arg_HOSTS}")
  endif()
  list(APPEND emulator --)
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
  set(emulator "${ZANVO_SANDBOX}")
  if(arg_HOSTS)
    list(APPEND emulator --hosts "${arg_HOSTS}")
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${emulator} -- ${arg_COMMAND})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS sandbox)
endfunction()
