/*
 * Cuts HTTP messages out of a growing receive buffer and builds request bytes. APHTTPFrameMessage
 * keeps no state between calls: it starts again from the front of the buffer each time, checks the
 * start line, then the fields, then whether the whole body is there. The checks run on partial
 * input where they can, so bad bytes fail before the message is complete. A message is usable only
 * when the status says so; the caller then drops the consumed bytes and calls again.
 */
#include "QXMediaKit/AirPlay/APHTTPMessage.h"

#include <algorithm>
#include <cctype>

namespace {

// Takes unsigned char because std::isalnum is undefined for negative char values, which bytes from
// 0x80 up can be.
bool isTokenChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test comes first: std::equal with three iterators would read past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Control characters other than HTAB never appear in a start line or a field.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// "HTTP/d.d"
bool isVersion(std::string_view v) {
    // The length is tested first, which keeps the fixed indexes in range.
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' &&
           isDigit(v[7]);
}

APHTTPFrame failure(std::string why) {
    APHTTPFrame f;
    f.status = APHTTPFrame::Status::error;
    f.error = std::move(why);
    return f;
}

// Parses a complete start line into `m`; false when it is neither a status
// line nor a request line.
bool parseStartLine(std::string_view line, APHTTPMessage& m) {
    // This prefix settles the kind of line: a request method cannot contain "/", as that is no
    // token character.
    if (line.substr(0, 5) == "HTTP/") {
        // HTTP/d.d SP ddd [SP reason]
        if (line.size() < 12 || !isVersion(line.substr(0, 8)) || line[8] != ' ') return false;
        if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) return false;
        // The reason may be missing: "HTTP/1.1 200" has exactly 12 characters and passes, while
        // "HTTP/1.1 2000" fails on its "0" at index 12.
        if (line.size() > 12 && line[12] != ' ') return false;
        m.isResponse = true;
        m.method = std::string(line.substr(0, 8));
        m.statusCode = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        return true;
    }
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // All that follows the second space must be the version, so a target with a space fails: "GET
    // /a b HTTP/1.1" leaves "b HTTP/1.1".
    if (!isVersion(line.substr(sp2 + 1))) return false;
    if (!std::all_of(method.begin(), method.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
        return false;
    if (!std::all_of(target.begin(), target.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u < 0x7F;
        }))
        return false;
    m.isResponse = false;
    m.method = std::string(method);
    m.url = std::string(target);
    return true;
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

std::optional<std::string> APHTTPMessage::headerValue(std::string_view name) const {
    for (const auto& [key, value] : header) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

std::string APHTTPMessage::path() const {
    std::string_view u = url;
    auto scheme = u.find("://");
    if (scheme != std::string_view::npos && u.find('/') > scheme) {
        auto slash = u.find('/', scheme + 3);
        if (slash == std::string_view::npos) return "/";
        u = u.substr(slash);
        auto q = u.find_first_of("?#");
        return std::string(u.substr(0, q));
    }
    return std::string(u.substr(0, u.find_first_of("?#")));
}

APHTTPFrame APHTTPFrameMessage(std::string_view buffer) {
    APHTTPFrame frame;
    // Empty lines before a start line are allowed and skipped.
    size_t start = 0;
    while (buffer.size() - start >= 2 && buffer[start] == '\r' && buffer[start + 1] == '\n')
        start += 2;
    if (start > kAPHTTPMaxHeaderBytes) return failure("too many empty lines");
    std::string_view rest = buffer.substr(start);
    // A lone CR may be the first half of another empty line, so it waits for the next byte.
    if (rest.empty() || rest == "\r") return frame;

    size_t lineEnd = rest.find("\r\n");
    std::string_view firstLine = rest.substr(0, lineEnd);
    // The CR LF may have been split between two reads; without this the CR would be refused as a
    // control byte. The line is still not empty, since a rest of just CR returned above, so
    // front() below is valid.
    if (lineEnd == std::string_view::npos && firstLine.back() == '\r') firstLine.remove_suffix(1);
    // Checked before the line is known to be complete, so an endless line is refused instead of
    // buffered.
    if (firstLine.size() > kAPHTTPMaxStartLineBytes) return failure("start line too long");
    if (!isTokenChar(static_cast<unsigned char>(firstLine.front())))
        return failure("not a start line");
    for (char c : firstLine) {
        if (isControl(static_cast<unsigned char>(c))) return failure("control byte in start line");
    }
    if (lineEnd == std::string_view::npos) return frame;

    APHTTPMessage& m = frame.message;
    if (!parseStartLine(firstLine, m)) return failure("neither a request line nor a status line");

    // Searched from the start line on, so a message without fields is found too: in "HTTP/1.1 200
    // OK" with an empty line, lineEnd and headerEnd are both 15, pos starts at 17 and the loop
    // below does not run.
    size_t headerEnd = rest.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) {
        if (buffer.size() > kAPHTTPMaxHeaderBytes) return failure("header block too long");
        return frame;
    }
    if (start + headerEnd + 4 > kAPHTTPMaxHeaderBytes) return failure("header block too long");

    std::optional<size_t> contentLength;
    size_t pos = lineEnd + 2;
    // The bound takes in the CR LF of the last field, so each search for eol succeeds. No line is
    // empty, because headerEnd is the first place where two CR LF meet; front() relies on that.
    while (pos < headerEnd + 2) {
        size_t eol = rest.find("\r\n", pos);
        std::string_view line = rest.substr(pos, eol - pos);
        pos = eol + 2;
        if (line.front() == ' ' || line.front() == '\t') return failure("folded header line");
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return failure("header line without name");
        // The name is not trimmed: a space before the colon fails the token check.
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimmed(line.substr(colon + 1));
        if (!std::all_of(name.begin(), name.end(),
                         [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
            return failure("bad header name");
        for (char c : value) {
            if (isControl(static_cast<unsigned char>(c))) return failure("control byte in header");
        }
        if (m.header.size() == kAPHTTPMaxHeaderFields) return failure("too many header fields");
        // Content-Length is the one body length understood here; with another coding the end of
        // the message would be unknown.
        if (equalsIgnoringCase(name, "Transfer-Encoding"))
            return failure("Transfer-Encoding is not supported");
        if (equalsIgnoringCase(name, "Content-Length")) {
            // Seven digits are enough for the cap of 1048576 and keep std::stoul from overflowing;
            // leading zeros count as digits.
            if (value.empty() || value.size() > 7 ||
                !std::all_of(value.begin(), value.end(), isDigit))
                return failure("bad Content-Length");
            size_t n = std::stoul(std::string(value));
            if (n > kAPHTTPMaxBodyBytes) return failure("Content-Length over the cap");
            // Repeats with the same value are accepted, differing ones leave the message end
            // ambiguous.
            if (contentLength && *contentLength != n) return failure("conflicting Content-Length");
            contentLength = n;
        }
        m.header.emplace_back(std::string(name), std::string(value));
    }

    size_t bodyLength = contentLength.value_or(0);
    // With one field "Content-Length: 5" after "HTTP/1.1 200 OK", headerEnd is 34 and total is 34
    // + 4 + 5 = 43; at 42 bytes the result is still needMore, although the message record is
    // already partly filled.
    size_t total = start + headerEnd + 4 + bodyLength;
    if (buffer.size() < total) return frame;
    if (bodyLength > 0) m.data = std::string(buffer.substr(start + headerEnd + 4, bodyLength));
    frame.status = APHTTPFrame::Status::message;
    frame.consumed = total;
    return frame;
}

// Writes the parts as given and adds no field of its own, so a caller that sends a body supplies
// its Content-Length.
std::string APHTTPSerializeRequest(const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& fields,
                                   const std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}
