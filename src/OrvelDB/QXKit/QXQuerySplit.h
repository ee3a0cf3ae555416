// Internal to QXKit: the one splitter of query texts behind
// QXString::URLParameters and QXURL::parsedQuery.
#pragma once

#include <string_view>

namespace QXKitDetail {

// Calls piece(key, value, hasEquals) for each "&"-separated piece of
// `query`, in order: without "=" the key is the whole piece and the value
// is ""; otherwise the key is the text before the first "=" and the value
// the text up to the next "=" (or the end). Empty pieces are passed too.
template <typename PieceFn>
void splitQuery(std::string_view query, PieceFn piece) {
    size_t start = 0;
    while (true) {
        size_t amp = query.find('&', start);
        std::string_view text =
            query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            piece(text, std::string_view(), false);
        } else {
            size_t eq2 = text.find('=', eq + 1);
            piece(text.substr(0, eq),
                  text.substr(eq + 1, eq2 == std::string_view::npos ? eq2 : eq2 - eq - 1), true);
        }
        if (amp == std::string_view::npos) return;
        start = amp + 1;
    }
}

}  // namespace QXKitDetail
