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
