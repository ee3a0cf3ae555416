// The readers take paths: each input is written to one in-memory file
// (memfd, a regular file) that is reopened through /proc/self/fd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The path of a file that now holds exactly the input.
const std::string& fuzzFileWithInput(const uint8_t* data, size_t size);
