/*
 * Prints the built-in key string, or "none" when it is empty.
 */
#include <cstdio>
#include <cstring>

#include "VEDeduver/KRReleaseKey.h"

int main() {
    const char* key = WN_UPDATE_PUBLIC_KEY_HEX;
    std::puts(std::strlen(key) ? key : "none");
    return 0;
}
