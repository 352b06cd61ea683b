# The libraries of the Windows build (cmake/mingw-w64.cmake): the host's header-only
# libraries through a private folder of links (never the host's /usr/include, whose
# glibc headers break the cross compiler), fmt header-only, GoogleTest compiled from
# its sources for the target, and the Win32 import libraries of MinGW-w64.
set(VARLO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VARLO_HOST_HEADERS})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VARLO_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

find_package(Threads REQUIRED)

add_library(varlo_host_headers INTERFACE)
target_include_directories(varlo_host_headers SYSTEM INTERFACE ${VARLO_HOST_HEADERS})

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE varlo_host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE varlo_host_headers)
add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE varlo_host_headers)
# Ed25519: libgcrypt built for the target, linked statically.
find_path(VARLO_GCRYPT_INCLUDE gcrypt.h REQUIRED)
find_library(VARLO_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
find_library(VARLO_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
add_library(varlo_gcrypt INTERFACE)
target_include_directories(varlo_gcrypt SYSTEM INTERFACE ${VARLO_GCRYPT_INCLUDE})
target_link_libraries(varlo_gcrypt INTERFACE ${VARLO_GCRYPT_LIB} ${VARLO_GPG_ERROR_LIB} ws2_32)

# Windows 10 and later.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

if(VARLO_TESTS)
  set(gtest_src /usr/src/googletest)
  if(NOT EXISTS ${gtest_src}/googletest/src/gtest-all.cc)
    message(FATAL_ERROR "GoogleTest's sources are missing: run scripts/install-deps")
  endif()
  add_library(varlo_gtest STATIC ${gtest_src}/googletest/src/gtest-all.cc
                                 ${gtest_src}/googlemock/src/gmock-all.cc)
  target_include_directories(varlo_gtest SYSTEM PUBLIC
    ${gtest_src}/googletest/include ${gtest_src}/googlemock/include)
  target_include_directories(varlo_gtest PRIVATE ${gtest_src}/googletest ${gtest_src}/googlemock)
  target_link_libraries(varlo_gtest PUBLIC Threads::Threads)
  add_library(varlo_gtest_main STATIC ${gtest_src}/googletest/src/gtest_main.cc)
  target_link_libraries(varlo_gtest_main PUBLIC varlo_gtest)
  add_library(GTest::gtest ALIAS varlo_gtest)
  add_library(GTest::gmock ALIAS varlo_gtest)
  add_library(GTest::gtest_main ALIAS varlo_gtest_main)
endif()
