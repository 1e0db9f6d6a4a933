# The companion engine against the real, pinned Codex CLI, offline: sign-ins stop at the
# browser, and a generation talks to a loopback model endpoint.
file(GLOB companion_codex_sources CONFIGURE_DEPENDS
     "${CMAKE_CURRENT_LIST_DIR}/companion_codex*_test.cpp")
velmira_codex_cli_tests(companion_codex_test SOURCES ${companion_codex_sources}
                        LIBS velmira_companion REAL * LOCKS codex-login-port)
add_dependencies(companion_codex_test velmira-creation-context)

# Sign-out reaches the Secret Service over the session bus: inside a private bus with an
# unlocked keyring it succeeds (without one, the test above expects it to fail).
find_program(VELMIRA_DBUS_RUN_SESSION dbus-run-session)
find_program(VELMIRA_GNOME_KEYRING gnome-keyring-daemon)
if(VELMIRA_DBUS_RUN_SESSION AND VELMIRA_GNOME_KEYRING)
  velmira_codex_cli_test(companion_codex_keyring_test *SignOut* codex-login-port
    "${VELMIRA_DBUS_RUN_SESSION}" -- sh "${CMAKE_CURRENT_LIST_DIR}/with_keyring.sh"
    $<TARGET_FILE:companion_codex_test> --gtest_filter=*SignOut*)
else()
  velmira_missing_peer("dbus-run-session or gnome-keyring-daemon not found: the keyring sign-out "
                       "test is not registered")
endif()
