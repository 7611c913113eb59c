find_package(Qt6 REQUIRED COMPONENTS Widgets LinguistTools)

# An application from its folder: the delegate and its window in a library <name>_app (lower
# case), so the tests drive the same code, with its German texts; and the executable <Name>,
# built with the privileged helper it starts.
function(zanvo_app name)
  string(TOLOWER ${name} lower)
  set(lib ${lower}_app)
  add_library(${lib} STATIC AppDelegate.cpp MainWindow.cpp MainWindow.ui
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/common/MainWindow.h)
  set_target_properties(${lib} PROPERTIES AUTOMOC ON AUTOUIC ON)
  target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC apps_common apps_privileged_runner Qt6::Widgets)
  qt_add_lrelease(${lib} TS_FILES translations/${name}_de.ts QM_FILES_OUTPUT_VARIABLE qm)
  qt_add_resources(${lib} ${lower}_translations PREFIX /i18n BASE ${CMAKE_CURRENT_BINARY_DIR}
    FILES ${qm})

  add_executable(${name} main.cpp)
  target_link_libraries(${name} PRIVATE ${lib})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZANVO_APPS_BIN_DIR})
  add_dependencies(${name} zanvo-privileged-exec)
endfunction()
