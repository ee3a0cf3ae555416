/*
 * Feeds arbitrary bytes to the XML reader and, if they parse, reads the page count and turns each
 * item into an album description; surviving that is the whole check.
 */
#include <string>

#include "QXMediaKit/Amazon/AWSAdapter.h"
#include "QXMediaKit/Amazon/AWSXMLDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc =
        AWSXMLDocument::documentWithData(std::string(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    (void)doc->textAtPath("ItemSearchResponse/Items/TotalPages");
    for (const auto& item : doc->elementsAtPath("ItemSearchResponse/Items/Item")) {
        (void)AWSAdapter::albumDescriptionFromXMLElement(item);
    }
    return 0;
}
