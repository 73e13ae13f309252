# The DNS-SD checks need a real avahi-daemon, which may multicast only inside a private network
# namespace: they run through tests/tools/with-avahi-netns.sh (as root; the script's status 77 marks
# them skipped elsewhere). Their file name does not end in Test.cpp, so the folder's glob leaves them
# out of the plain unit tests.
add_executable(AvahiAdvertiserNetnsCheck "${CMAKE_CURRENT_SOURCE_DIR}/platform/AvahiAdvertiserNetnsCheck.cpp")
target_link_libraries(AvahiAdvertiserNetnsCheck PRIVATE brovanelle_flags brovanelle_platform GTest::gtest GTest::gtest_main)
set(brovanelle_netns_script "${CMAKE_CURRENT_SOURCE_DIR}/tools/with-avahi-netns.sh")
add_test(NAME AvahiAdvertiser.withDaemon
    COMMAND "${brovanelle_netns_script}" $<TARGET_FILE:AvahiAdvertiserNetnsCheck>
        --gtest_filter=AvahiAdvertiserCheck.*)
add_test(NAME AvahiAdvertiser.withoutDaemon
    COMMAND "${brovanelle_netns_script}" --no-avahi $<TARGET_FILE:AvahiAdvertiserNetnsCheck>
        --gtest_filter=AvahiAdvertiserWithoutDaemon.*)
add_test(NAME AvahiAdvertiser.withoutBus
    COMMAND "${brovanelle_netns_script}" --no-avahi
        env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/brovanelle-test-bus
        $<TARGET_FILE:AvahiAdvertiserNetnsCheck> --gtest_filter=AvahiAdvertiserWithoutDaemon.*)
set_tests_properties(AvahiAdvertiser.withDaemon AvahiAdvertiser.withoutDaemon AvahiAdvertiser.withoutBus
    PROPERTIES LABELS "unit;mdns" SKIP_RETURN_CODE 77 TIMEOUT 120)
if(BROVANELLE_SANITIZE STREQUAL "thread")
    set_tests_properties(AvahiAdvertiser.withDaemon AvahiAdvertiser.withoutDaemon AvahiAdvertiser.withoutBus
        PROPERTIES ENVIRONMENT_MODIFICATION
            "TSAN_OPTIONS=string_append: suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tools/tsan.supp")
endif()

# The D-Bus tests play services and intruders on a private bus through libdbus itself.
set(NotifierTest_LIBS PkgConfig::DBUS)
