/*
 * Parses a reply once into a libxml2 tree and answers slash-separated path queries by walking it.
 * Document queries match the first path part against the root and pass the rest to `collect`,
 * while element queries begin with the children of their own node. Results are thin wrappers
 * around tree nodes, so no content is copied until `text` builds a string.
 */
#include "QXMediaKit/Amazon/AWSXMLDocument.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <mutex>

namespace {

// Empty parts are dropped: "/Items//Item/" gives "Items" and "Item", and "" gives an empty list.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool hasLocalName(xmlNodePtr n, const std::string& name) {
    return n->type == XML_ELEMENT_NODE && n->name && name == reinterpret_cast<const char*>(n->name);
}

void collect(xmlNodePtr node, const std::vector<std::string>& parts, size_t index,
             std::vector<xmlNodePtr>& out) {
    // All parts are matched. An element query with an empty path stops here at once and yields the
    // element itself.
    if (index == parts.size()) {
        out.push_back(node);
        return;
    }
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (hasLocalName(c, parts[index])) collect(c, parts, index + 1, out);
    }
}

}  // namespace

std::vector<AWSXMLDocument::Element> AWSXMLDocument::Element::elementsAtPath(
    const std::string& path) const {
    std::vector<xmlNodePtr> nodes;
    collect(static_cast<xmlNodePtr>(node_), splitPath(path), 0, nodes);
    std::vector<Element> out;
    for (auto* n : nodes) out.push_back(Element(n));
    return out;
}

std::optional<std::string> AWSXMLDocument::Element::textAtPath(const std::string& path) const {
    auto found = elementsAtPath(path);
    // Nothing means no such element; an element that is present but empty gives an empty string
    // instead.
    if (found.empty()) return std::nullopt;
    return found.front().text();
}

std::string AWSXMLDocument::Element::text() const {
    std::string out;
    // Looks at direct children only: an element holding "x", a child element and "z" gives "xz",
    // without the child's text.
    for (xmlNodePtr c = static_cast<xmlNodePtr>(node_)->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
            out += reinterpret_cast<const char*>(c->content);
        }
    }
    return out;
}

std::string AWSXMLDocument::Element::localName() const {
    auto* n = static_cast<xmlNodePtr>(node_);
    return n->name ? reinterpret_cast<const char*>(n->name) : "";
}

std::unique_ptr<AWSXMLDocument> AWSXMLDocument::documentWithData(const std::string& bytes) {
    // The upper limit also keeps the size within the int that `xmlReadMemory` takes.
    if (bytes.empty() || bytes.size() > kMaxBytes) return nullptr;
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_HUGE: entities are
    // neither loaded nor substituted, and libxml2's size limits stay on.
    int options = XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc =
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "reply.xml", nullptr, options);
    if (!doc) return nullptr;
    // Recovery can leave a tree without a root, and path queries use the root without a null
    // check. No wrapper owns the tree yet, so it is freed here.
    if (doc->intSubset || doc->extSubset || !xmlDocGetRootElement(doc)) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return std::unique_ptr<AWSXMLDocument>(new AWSXMLDocument(doc));
}

AWSXMLDocument::~AWSXMLDocument() { xmlFreeDoc(static_cast<xmlDocPtr>(doc_)); }

std::vector<AWSXMLDocument::Element> AWSXMLDocument::elementsAtPath(const std::string& path) const {
    auto parts = splitPath(path);
    xmlNodePtr root = xmlDocGetRootElement(static_cast<xmlDocPtr>(doc_));
    // Unlike an element query, an empty path finds nothing here. The root has used up part 0, so
    // `collect` goes on from part 1.
    if (parts.empty() || !hasLocalName(root, parts[0])) return {};
    std::vector<xmlNodePtr> nodes;
    collect(root, parts, 1, nodes);
    std::vector<Element> out;
    for (auto* n : nodes) out.push_back(Element(n));
    return out;
}

std::optional<std::string> AWSXMLDocument::textAtPath(const std::string& path) const {
    auto found = elementsAtPath(path);
    if (found.empty()) return std::nullopt;
    return found.front().text();
}
