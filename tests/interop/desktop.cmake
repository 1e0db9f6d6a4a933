# The built bundle end to end in the real engine (see desktop_bundle_test.cpp). Needs Xvfb,
# xdotool and openbox. Every desktop test shares the run's one X server, and these start a window
# manager and find windows by title, so the desktop tests hold the "x-display" lock: one at a time.
if(VELMIRA_DESKTOP)
  pkg_check_modules(DESKTOP_TESTS REQUIRED IMPORTED_TARGET gtk+-3.0 libsoup-3.0)
  foreach(name desktop_bundle_test desktop_shell_test desktop_display_test)
    add_executable(${name} "${CMAKE_CURRENT_LIST_DIR}/${name}.cpp")
    target_compile_options(${name} PRIVATE ${VELMIRA_WARNINGS} ${VELMIRA_TEST_OPTIONS})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PRIVATE velmira_testing velmira_store PkgConfig::DESKTOP_TESTS
                          nlohmann_json::nlohmann_json GTest::gtest_main)
    velmira_test_build_tree(${name} LSAN "${PROJECT_SOURCE_DIR}/src/platform/linux/desktop_lsan.supp")
    add_dependencies(${name} Velmira velmira_web_extension bundle_data velmira-ai-stdio
      velmira-creation-context)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "desktop" TIMEOUT 600 RESOURCE_LOCK x-display
      ENVIRONMENT "VELMIRA_BUILD_DIR=${CMAKE_BINARY_DIR};VELMIRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/src/platform/linux/desktop_lsan.supp:print_suppressions=0")
  endforeach()
endif()
