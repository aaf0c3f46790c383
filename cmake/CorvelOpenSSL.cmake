# OpenSSL 3.5 from Debian 13's packages, linked statically: the one OpenSSL
# of every process the build makes.  scripts/setup-openssl fills the prefix;
# this file only checks it and wraps it in targets.
#
#   corvel_openssl       what every OpenSSL user links: the prefix's headers
#                        ahead of any system ones, libssl.a, libcrypto.a, the
#                        libraries they need, and the generated header
#                        "crypto/FipsModule.h" (CORVEL_FIPS_MODULE_DIR,
#                        CORVEL_FIPS_MODULE_MAC).
#   corvel_openssl_libs  the same without the generated header, for the tool
#                        that computes it.
#
# Debian 12's own OpenSSL (3.0) is never searched for: its headers or its
# shared libssl in the same process would mix two OpenSSL versions.

if(DEFINED ENV{CORVEL_OPENSSL_PREFIX} AND NOT "$ENV{CORVEL_OPENSSL_PREFIX}" STREQUAL "")
  set(_corvel_openssl_default "$ENV{CORVEL_OPENSSL_PREFIX}")
else()
  set(_corvel_openssl_default "$ENV{HOME}/.cache/corvel-deps/openssl-3.5")
endif()
set(CORVEL_OPENSSL_PREFIX "${_corvel_openssl_default}" CACHE PATH
    "Prefix holding OpenSSL 3.5 from Debian 13 (made by scripts/setup-openssl)")

set(_corvel_openssl_missing_text
    "OpenSSL 3.5 from Debian 13 is missing: the build needs the Debian 13 packages libssl-dev and openssl-provider-fips (3.5.x) extracted into ${CORVEL_OPENSSL_PREFIX}. Run `bash scripts/setup` (or scripts/setup-openssl), or point CORVEL_OPENSSL_PREFIX at such a prefix.")
foreach(_f PACKAGES include/openssl/opensslv.h include/openssl/quic.h include/openssl/fipskey.h
           lib/libssl.a lib/libcrypto.a fips/hcx-fips.so)
  if(NOT EXISTS "${CORVEL_OPENSSL_PREFIX}/${_f}")
    message(FATAL_ERROR "${_corvel_openssl_missing_text} (${_f} not found)")
  endif()
endforeach()

file(STRINGS "${CORVEL_OPENSSL_PREFIX}/include/openssl/opensslv.h" _corvel_openssl_version
     REGEX "^# *define +OPENSSL_VERSION_STR +\"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" _corvel_openssl_version "${_corvel_openssl_version}")
if(NOT _corvel_openssl_version MATCHES "^3\\.5\\.")
  message(FATAL_ERROR "${_corvel_openssl_missing_text} (the prefix holds OpenSSL '${_corvel_openssl_version}')")
endif()

# Debian 12's compression libraries, which OpenSSL's certificate and record
# compression calls into.
set(_corvel_openssl_deps)
foreach(_lib z zstd brotlienc brotlidec brotlicommon)
  find_library(CORVEL_LIB_${_lib} NAMES ${_lib})
  if(NOT CORVEL_LIB_${_lib})
    message(FATAL_ERROR "lib${_lib} is missing: install the Debian packages zlib1g-dev, libzstd-dev and libbrotli-dev (`bash scripts/setup`)")
  endif()
  list(APPEND _corvel_openssl_deps ${CORVEL_LIB_${_lib}})
endforeach()

message(STATUS "OpenSSL ${_corvel_openssl_version} (static, Debian 13) in ${CORVEL_OPENSSL_PREFIX}")

# C23 entry points that Debian 13's libcrypto.a refers to and glibc 2.36 lacks.
# It is listed after libcrypto.a so the linker, reading archives left to right,
# still has those references open when it reaches it.
add_library(corvel_openssl_compat STATIC ${PROJECT_SOURCE_DIR}/crypto/OpenSslCompat.c)

add_library(corvel_openssl_libs INTERFACE)
target_include_directories(corvel_openssl_libs SYSTEM BEFORE INTERFACE "${CORVEL_OPENSSL_PREFIX}/include")
target_link_libraries(corvel_openssl_libs INTERFACE
  "${CORVEL_OPENSSL_PREFIX}/lib/libssl.a"
  "${CORVEL_OPENSSL_PREFIX}/lib/libcrypto.a"
  corvel_openssl_compat
  ${_corvel_openssl_deps}
  ${CMAKE_DL_LIBS}
  Threads::Threads)

# The FIPS provider module and the MAC its configuration must carry
# ("module-mac"): HMAC-SHA256 over the module file, keyed with the FIPS key of
# the package's fipskey.h, as `openssl fipsinstall` computes it.  The provider
# refuses to load when the two disagree, so the MAC is computed from the very
# file the process loads, at build time.
set(CORVEL_FIPS_MODULE_DIR "${CORVEL_OPENSSL_PREFIX}/fips")
set(_corvel_fips_header "${CMAKE_BINARY_DIR}/generated/crypto/FipsModule.h")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated/crypto")
add_executable(corvel_fips_mac ${CMAKE_CURRENT_LIST_DIR}/FipsModuleMac.cpp)
target_link_libraries(corvel_fips_mac PRIVATE corvel_openssl_libs)
add_custom_command(
  OUTPUT "${_corvel_fips_header}"
  COMMAND corvel_fips_mac "${CORVEL_FIPS_MODULE_DIR}" hcx-fips.so "${_corvel_fips_header}"
  DEPENDS corvel_fips_mac "${CORVEL_FIPS_MODULE_DIR}/hcx-fips.so"
  COMMENT "Computing the MAC of the FIPS provider module"
  VERBATIM)
add_custom_target(corvel_fips_module_header DEPENDS "${_corvel_fips_header}")

add_library(corvel_openssl INTERFACE)
target_include_directories(corvel_openssl BEFORE INTERFACE "${CMAKE_BINARY_DIR}/generated")
target_link_libraries(corvel_openssl INTERFACE corvel_openssl_libs)
# Every target that links corvel_openssl waits for the header.
add_dependencies(corvel_openssl corvel_fips_module_header)
