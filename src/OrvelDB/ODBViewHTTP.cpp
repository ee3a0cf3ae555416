// The database service's view query.
#include "OrvelDB/ODBHTTPReply.h"
#include "OrvelDB/ODBView.h"
#include "OrvelDB/QXKit/QXString.h"
#include "OrvelDB/QXKit/QXUnicode.h"

ODBHTTPReply ODBView::httpResponseForURI(const std::string& query) {
    const auto parameters = QXString::URLParameters(query);
    auto parameter = [&](const char* key) -> std::optional<std::string> {
        auto it = parameters.find(key);
        if (it == parameters.end()) return std::nullopt;
        return it->second;
    };
    auto group = parameter("group");
    // The value is matched after lower-casing, so "group=TRUE" turns reduce on, while "group=1" or
    // no group leaves it off.
    const bool reduce = group && QXUnicode::lowercase(*group) == "true";
    // A parameter absent from the map is passed as no value, not as an empty string.
    auto result = resultForStartKey(parameter("startkey"), parameter("endkey"), reduce);

    // Made an array at once, so without a result the reply holds "rows": [] and a count of 0, not
    // null.
    nlohmann::json rows = nlohmann::json::array();
    if (result) {
        for (const auto& row : *result) rows.push_back(row.dictionary());
    }
    // The member name holds the colon; clients read it so.
    nlohmann::json reply{{"total_rows:", rows.size()}, {"rows", std::move(rows)}};
    return ODBHTTPDataResponse::httpJSONDataResponseWithObject(reply);
}
