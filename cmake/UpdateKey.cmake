# The public half of the key that update archives must be signed with,
# compiled into the updater.
#
# wn_update_key_header(<source tree> <output header>)
#   The build setting WAVENEST_UPDATE_PUBLIC_KEY (a cache variable, empty by
#   default) checked and written as the header below; the tests' published
#   key (tests/program/update-test-key.pub) is refused as a release key.
#
# wn_write_update_key_header(<key> <test key> <output header>)
#   <key>: 64 hex digits (the raw Ed25519 public key), or empty for a build
#   that checks for updates and offers them but cannot install them.
#   <test key>: the tests' published key; refused as the release key.
#   Writes the header defining WN_UPDATE_PUBLIC_KEY_HEX (lower case, "" when
#   none); the file is only rewritten when its text changes.
# wn_update_key_refusal(<key> <out variable>)
#   <key>: 64 lower-case hex digits. Sets the variable to why the key may
#   not sign updates, or to "" when it may. The same decision as
#   KRBundleVerifier::refusedKeyReason: a non-canonical encoding (y, the low
#   255 bits little-endian, not below p = 2^255 - 19), or a point of small
#   order (y one of five values, whatever the sign bit), for which forged
#   signatures pass OpenSSL's Ed25519 check.
function(wn_update_key_refusal key out)
  set(ff "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")
  if(key MATCHES "^(e[d-f]|f[0-9a-f])${ff}(7f|ff)$")
    set(${out} "it is not a canonical point encoding (its y is not below 2^255 - 19)" PARENT_SCOPE)
    return()
  endif()
  # y: the key with the sign bit of x (the top bit of the last byte) cleared.
  set(digits 0 1 2 3 4 5 6 7 8 9 a b c d e f)
  string(SUBSTRING "${key}" 62 1 high)
  list(FIND digits "${high}" high)
  math(EXPR high "${high} % 8")
  list(GET digits ${high} high)
  string(SUBSTRING "${key}" 0 62 y)
  string(SUBSTRING "${key}" 63 1 low)
  set(y "${y}${high}${low}")
  set(small_order_y
      # 0 (the two points of order 4), 1 (the identity), p - 1 (order 2)
      "0000000000000000000000000000000000000000000000000000000000000000"
      "0100000000000000000000000000000000000000000000000000000000000000"
      "ec${ff}7f"
      # the four points of order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")
  list(FIND small_order_y "${y}" index)
  if(index GREATER -1)
    set(${out} "it is a point of small order, for which forged signatures pass" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(wn_write_update_key_header key test_key output)
  string(STRIP "${key}" key)
  string(TOLOWER "${key}" key)
  string(STRIP "${test_key}" test_key)
  string(TOLOWER "${test_key}" test_key)
  if(NOT key STREQUAL "" AND NOT key MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "WAVENEST_UPDATE_PUBLIC_KEY must be 64 hex digits (the raw Ed25519 "
                        "public key), not \"${key}\"")
  endif()
  string(LENGTH "${key}" length)
  if(NOT key STREQUAL "" AND NOT length EQUAL 64)
    message(FATAL_ERROR "WAVENEST_UPDATE_PUBLIC_KEY must be 64 hex digits; it has ${length}")
  endif()
  if(NOT key STREQUAL "")
    wn_update_key_refusal("${key}" why)
    if(why)
      message(FATAL_ERROR "WAVENEST_UPDATE_PUBLIC_KEY ${key} is refused: ${why}")
    endif()
  endif()
  if(NOT key STREQUAL "" AND key STREQUAL test_key)
    message(FATAL_ERROR "WAVENEST_UPDATE_PUBLIC_KEY is the tests' published key; "
                        "a release needs a key of its own")
  endif()
  if(key STREQUAL "")
    set(comment "No update key: this build cannot install updates.")
  else()
    set(comment "Updates must be signed with the private half of this key.")
  endif()
  set(text "// Made by CMake from WAVENEST_UPDATE_PUBLIC_KEY; do not edit.\n// ${comment}\n#pragma once\n#define WN_UPDATE_PUBLIC_KEY_HEX \"${key}\"\n")
  if(EXISTS "${output}")
    file(READ "${output}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${output}" "${text}")
endfunction()

function(wn_update_key_header source_dir output)
  set(WAVENEST_UPDATE_PUBLIC_KEY "" CACHE STRING
      "Ed25519 public key (64 hex digits) that update archives must be signed with")
  file(READ "${source_dir}/tests/program/update-test-key.pub" test_key)
  wn_write_update_key_header("${WAVENEST_UPDATE_PUBLIC_KEY}" "${test_key}" "${output}")
endfunction()
