# The tests of the Windows build (included by tests/CMakeLists.txt): each
# tests/<module>/<name>_test.cpp of the modules below is one GoogleTest executable
# <module>_<name>_test run under Wine; tests/support is offered for its headers.
set(windows_tests
  base/base64_test.cpp base/context_test.cpp base/error_test.cpp base/json_test.cpp
  base/log_test.cpp base/text_test.cpp
  crypto/des_test.cpp crypto/digest_test.cpp crypto/ed25519_test.cpp crypto/random_test.cpp
  platform/file_replace_test.cpp platform/paths_windows_test.cpp
  platform/processes_windows_test.cpp
  platform/registry_windows_test.cpp
  devices/devices_test.cpp devices/pjlink_test.cpp
  filetoken/filetoken_test.cpp
  manifest/manifest_test.cpp
  net/http_client_windows_test.cpp net/http_file_test.cpp net/ip_test.cpp
  net/listener_test.cpp net/portal_address_test.cpp net/router_test.cpp
  net/server_sockets_test.cpp
  platform/file_protection_windows_test.cpp platform/services_windows_test.cpp
  platform/netinfo_windows_test.cpp
  service/service_manager_windows_test.cpp service/winplatform_windows_test.cpp
  service/program_windows_test.cpp service/check_test.cpp service/host_test.cpp
  service/install_test.cpp
  service/shared_folder_test.cpp service/files_guard_test.cpp
  service/files_endpoints_test.cpp service/files_pull_test.cpp
)
foreach(rel ${windows_tests})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
  get_filename_component(stem ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(module ${dir} NAME)
  set(name ${module}_${stem})
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${VARLO_LIBS} varlo_warnings GTest::gtest_main
    GTest::gmock nlohmann_json::nlohmann_json)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  file(STRINGS ${src} timeout_line REGEX "^// ctest-timeout: [0-9]+$" LIMIT_COUNT 1)
  set(timeout 120)
  if(timeout_line)
    string(REGEX REPLACE "^// ctest-timeout: " "" timeout "${timeout_line}")
  endif()
  # "// ctest-serial": the file's tests run alone (Wine's service manager starts one
  # service at a time, and slowly when other tests load the machine).
  file(STRINGS ${src} serial_line REGEX "^// ctest-serial$" LIMIT_COUNT 1)
  set(serial FALSE)
  if(serial_line)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout} RUN_SERIAL ${serial}
    ENVIRONMENT "VARLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endforeach()

# The program tests copy varlo-service.exe out of <build>/bin and run it.
add_dependencies(service_program_windows_test varlo-service)

# The program the process tests start, beside them.
add_executable(platform_child ${CMAKE_CURRENT_SOURCE_DIR}/platform/child_windows.cpp)
target_link_options(platform_child PRIVATE -municode)
set_target_properties(platform_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(platform_processes_windows_test platform_child)

# The PJLink device simulator the device tests talk to, on the socket layer.
foreach(name devices_devices_test devices_pjlink_test)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/pjlink_sim.cpp)
endforeach()
# The tests' token signer: libgcrypt's Ed25519 instead of OpenSSL's.
target_sources(filetoken_filetoken_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/filetoken/token_signer_windows.cpp)
target_link_libraries(filetoken_filetoken_test PRIVATE varlo_gcrypt)
foreach(name service_files_guard_test service_files_endpoints_test service_files_pull_test)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/filetoken/token_signer_windows.cpp)
  target_link_libraries(${name} PRIVATE varlo_gcrypt)
endforeach()
# The pull tests' source file servers: the fake portal's server, and its raw client
# on Asio.
target_sources(service_files_pull_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_portal.cpp)
target_link_libraries(service_files_pull_test PRIVATE Boost::headers mswsock)
target_compile_definitions(service_files_pull_test PRIVATE _WIN32_WINNT=0x0A00)
# The service the dispatcher tests run under the service manager.
add_executable(service_dispatch_child ${CMAKE_CURRENT_SOURCE_DIR}/service/dispatch_child_windows.cpp)
target_link_libraries(service_dispatch_child PRIVATE ${VARLO_LIBS} varlo_warnings)
set_target_properties(service_dispatch_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(service_service_manager_windows_test service_dispatch_child)

# Until the network layer builds for Windows, the address values the interface list
# gives come from its portable source.
if(NOT TARGET varlo_net)
  foreach(t platform_netinfo_windows_test service_winplatform_windows_test)
    target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src/net/ip.cpp)
  endforeach()
endif()

# The desktop client's stand-in that the session launch starts.
add_executable(service_app_child ${CMAKE_CURRENT_SOURCE_DIR}/service/app_child_windows.cpp)
set_target_properties(service_app_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(service_winplatform_windows_test service_app_child)

# The signature tests' fixture, made on the build machine: the client's stand-in
# signed by a throw-away certificate authority (tests/service/sign-fixture). Without
# openssl or osslsigncode the tests that need it are skipped.
find_program(VARLO_OPENSSL openssl)
find_program(VARLO_OSSLSIGNCODE osslsigncode)
if(VARLO_OPENSSL AND VARLO_OSSLSIGNCODE)
  set(fixture ${CMAKE_BINARY_DIR}/tests/authenticode)
  add_custom_command(OUTPUT ${fixture}/signed.exe ${fixture}/ca.der
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/service/sign-fixture $<TARGET_FILE:service_app_child> ${fixture}
    DEPENDS service_app_child ${CMAKE_CURRENT_SOURCE_DIR}/service/sign-fixture
    COMMENT "Signing the Authenticode test fixture")
  add_custom_target(service_authenticode_fixture DEPENDS ${fixture}/signed.exe ${fixture}/ca.der)
  add_dependencies(service_winplatform_windows_test service_authenticode_fixture)
endif()
# The signature test trusts the fixture's authority through the system's store.
target_link_libraries(service_winplatform_windows_test PRIVATE crypt32)
