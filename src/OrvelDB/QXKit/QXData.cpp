#include "OrvelDB/QXKit/QXData.h"

#include <openssl/evp.h>

namespace QXData {

std::string hexString(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string md5Digest(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), len);
}

std::string md5DigestString(std::string_view data) { return hexString(md5Digest(data)); }

std::string dataByEncodingBase64WithNewlines(std::string_view data, bool newlines) {
    std::string out;
    // EVP_EncodeBlock writes one unbroken line; lines are cut afterwards.
    std::string flat(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    flat.resize(static_cast<size_t>(n));
    if (!newlines) return flat;
    out.reserve(flat.size() + flat.size() / 64 + 1);
    for (size_t i = 0; i < flat.size(); i += 64) {
        out.append(flat, i, 64);
        out += '\n';
    }
    return out;
}

}  // namespace QXData
