// A product-search reply parsed with libxml2: no network access, no DTD,
// no entity loading or substitution, malformed markup recovered where
// possible. Elements are matched by local name, so the replies' default
// namespace does not matter. Owned by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

class AWSXMLDocument {
  public:
    static constexpr size_t kMaxBytes = 4u << 20;

    // An element of the document; valid while its document lives.
    class Element {
      public:
        // All elements at the slash-separated path of local names below
        // this one, in document order.
        std::vector<Element> elementsAtPath(const std::string& path) const;
        // The text of the first element at the path, or nothing.
        std::optional<std::string> textAtPath(const std::string& path) const;
        // The element's own text and CDATA content (entity references are
        // not expanded).
        std::string text() const;
        std::string localName() const;

      private:
        friend class AWSXMLDocument;
        explicit Element(void* node) : node_(node) {}
        void* node_;
    };

    // Nothing for bytes that are empty, too large, carry a DTD, or cannot
    // be parsed even with recovery.
    static std::unique_ptr<AWSXMLDocument> documentWithData(const std::string& bytes);
    ~AWSXMLDocument();

    // Elements at a path that starts with the root element's local name.
    std::vector<Element> elementsAtPath(const std::string& path) const;
    std::optional<std::string> textAtPath(const std::string& path) const;

  private:
    explicit AWSXMLDocument(void* doc) : doc_(doc) {}
    void* doc_;
};
