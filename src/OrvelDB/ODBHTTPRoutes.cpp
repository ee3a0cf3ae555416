#include "OrvelDB/ODBHTTPRoutes.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "OrvelDB/ODBContext.h"
#include "OrvelDB/ODBLocalDatabase.h"

using ODBHTTPDataResponse::httpJSONDataResponseWithObject;

namespace {

using json = nlohmann::json;

// Splits at every "/"; "" gives one empty segment.
std::vector<std::string> splitSegments(std::string_view text) {
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        segments.emplace_back(
            text.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

std::string joinSegments(const std::vector<std::string>& segments, size_t from) {
    std::string joined;
    for (size_t i = from; i < segments.size(); ++i) {
        if (i > from) joined += '/';
        joined += segments[i];
    }
    return joined;
}

size_t segmentCount(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

// A request as the patterns see it.
struct Request {
    ODBLocalContext& context;
    const std::string& uri;
    // The handler that stores the body may take it.
    std::string& body;
    // The URI without its leading "/"s, split at every "/"; the first
    // segment names the database.
    std::vector<std::string> segments;
    // That database, when the context has one of that name.
    std::shared_ptr<ODBLocalDatabase> database;
    // The segments after the database name, joined ("" when none).
    std::string rest;
    // `rest` without its leading "/"s; "_all_docs..." is read as
    // "_views/_all_docs...".
    std::string path;

    // Writes reach only the database the context names writable.
    bool writable() const {
        const std::string name = context.httpWritableDatabaseName();
        return !name.empty() && name == segments.front();
    }
};

Request parse(ODBLocalContext& context, const std::string& uri, std::string& body) {
    Request r{context, uri, body, {}, nullptr, {}, {}};
    std::string_view path(uri);
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    r.segments = splitSegments(path);
    r.database = context.localDatabaseWithName(r.segments.front());
    r.rest = joinSegments(r.segments, 1);
    r.path = r.rest;
    r.path.erase(0, std::min(r.path.find_first_not_of('/'), r.path.size()));
    if (r.path.starts_with(kODBAllDocsViewName)) r.path.insert(0, "_views/");
    return r;
}

enum class Pattern {
    kRoot,          // "/" exactly
    kAllDatabases,  // "/_all_dbs" exactly
    kDatabase,      // "/<database>", nothing after the name
    kDatabaseInfo,  // "/<database>" or "/<database>/"
    kView,          // "/<database>/_views/<view>[?<query>]" or ".../_all_docs..."
    kDocument,      // "/<database>/<document>": one segment after the name
    kInDatabase,    // anything below an existing database
    kAny,           // anything
};

bool matches(Pattern pattern, const Request& r) {
    switch (pattern) {
        case Pattern::kRoot:
            return r.uri == "/";
        case Pattern::kAllDatabases:
            return r.uri == "/_all_dbs";
        case Pattern::kDatabase:
            return r.database && r.segments.size() == 1;
        case Pattern::kDatabaseInfo:
            return r.database && r.rest.empty();
        case Pattern::kView:
            return r.database && r.path.starts_with("_views/");
        case Pattern::kDocument:
            return r.database && segmentCount(r.path) == 1;
        case Pattern::kInDatabase:
            return r.database != nullptr;
        case Pattern::kAny:
            return true;
    }
    return false;
}

struct Route {
    std::string_view method;  // empty: any method
    Pattern pattern;
    ODBHTTPReply (*handler)(const Request&);
};

// In order: the first match answers.
const Route kRoutes[] = {
    {"GET", Pattern::kRoot,
     [](const Request&) {
         return httpJSONDataResponseWithObject(json{{"orveldb", "Welcome"}, {"version", "0.1"}});
     }},
    {"GET", Pattern::kAllDatabases,
     [](const Request& r) {
         return httpJSONDataResponseWithObject(json(r.context.databaseNames()));
     }},
    {"PUT", Pattern::kDatabase,
     [](const Request&) {
         return httpJSONDataResponseWithObject(
             json{{"error", "file_exists"},
                  {"reason", "The database could not be created, the file already exists."}});
     }},
    {"DELETE", Pattern::kDatabase,
     [](const Request&) {
         // Dropping a database over the network is refused.
         return httpJSONDataResponseWithObject(
             json{{"error", "forbidden"}, {"reason", "Databases cannot be deleted over HTTP."}});
     }},
    {"GET", Pattern::kDatabaseInfo,
     [](const Request& r) { return r.database->httpDatabaseInfo(); }},
    {"POST", Pattern::kDatabaseInfo,
     [](const Request& r) { return r.database->httpBulkPost(std::move(r.body), r.writable()); }},
    {"GET", Pattern::kView, [](const Request& r) { return r.database->httpViewQuery(r.path); }},
    {"PUT", Pattern::kDocument,
     [](const Request& r) { return r.database->httpPutDocument(r.path, r.body, r.writable()); }},
    {"GET", Pattern::kDocument,
     [](const Request& r) { return r.database->httpGetDocument(r.path); }},
    {"", Pattern::kInDatabase,
     [](const Request&) {
         return httpJSONDataResponseWithObject(json{{"error", "unknown_command"}});
     }},
    {"GET", Pattern::kAny,
     [](const Request&) {
         return httpJSONDataResponseWithObject(
             json{{"error", "not_found"}, {"reason", "no_db_file"}});
     }},
    {"PUT", Pattern::kAny,
     [](const Request&) {
         // Creating a database over the network is refused.
         return httpJSONDataResponseWithObject(
             json{{"error", "forbidden"}, {"reason", "Databases cannot be created over HTTP."}});
     }},
    // The error text is spelt so on purpose: peers match it as it stands.
    {"", Pattern::kAny,
     [](const Request&) {
         return httpJSONDataResponseWithObject(json{{"error", "unkown_command"}});
     }},
};

}  // namespace

ODBHTTPReply ODBHTTPRoutes::replyForRequest(ODBLocalContext& context, const std::string& method,
                                            const std::string& uri, std::string body) {
    const Request request = parse(context, uri, body);
    for (const Route& route : kRoutes) {
        if (!route.method.empty() && route.method != method) continue;
        if (matches(route.pattern, request)) return route.handler(request);
    }
    // Unreachable: the last route matches everything.
    return httpJSONDataResponseWithObject(json{{"error", "unkown_command"}});
}
