// The AirPlay HTTP framer: every input framed at once and in chunks must
// give the same messages and the same verdict, within the caps.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "QXMediaKit/AirPlay/APHTTPMessage.h"

namespace {

struct Outcome {
    std::vector<std::string> messages;  // a summary of each framed message
    bool error = false;
    size_t left = 0;  // bytes kept waiting at the end
};

std::string summary(const APHTTPMessage& m) {
    std::string s = m.method + "|" + m.url + "|" + std::to_string(m.statusCode) + "|" + m.path();
    for (const auto& [k, v] : m.header) s += "|" + k + ":" + v;
    if (auto length = m.headerValue("content-length")) s += "|len=" + *length;
    s += "|" + m.data.value_or("<none>");
    return s;
}

void check(bool condition) {
    if (!condition) std::abort();
}

// Frames the bytes as a connection would receive them, `chunk` at a time.
Outcome frame(std::string_view input, size_t chunk) {
    Outcome out;
    std::string buffer;
    size_t fed = 0;
    while (fed < input.size()) {
        size_t n = std::min(chunk, input.size() - fed);
        buffer.append(input.substr(fed, n));
        fed += n;
        while (true) {
            APHTTPFrame f = APHTTPFrameMessage(buffer);
            if (f.status == APHTTPFrame::Status::error) {
                check(!f.error.empty());
                out.error = true;
                return out;
            }
            if (f.status == APHTTPFrame::Status::needMore) {
                // Nothing waits beyond what the caps allow.
                check(buffer.size() <= kAPHTTPMaxHeaderBytes + kAPHTTPMaxBodyBytes);
                break;
            }
            check(f.consumed > 0 && f.consumed <= buffer.size());
            check(f.message.header.size() <= kAPHTTPMaxHeaderFields);
            check(!f.message.data || f.message.data->size() <= kAPHTTPMaxBodyBytes);
            check(f.message.isResponse == (f.message.method.rfind("HTTP/", 0) == 0));
            out.messages.push_back(summary(f.message));
            buffer.erase(0, f.consumed);
        }
    }
    out.left = buffer.size();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size of the second pass.
    size_t chunk = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    Outcome whole = frame(input, input.size() ? input.size() : 1);
    Outcome split = frame(input, chunk);
    check(whole.error == split.error);
    check(whole.messages == split.messages);
    check(whole.left == split.left);
    return 0;
}
