/*
 * Runs arbitrary bytes through the shared parser twice, once for metadata and once for the atom
 * list, and aborts if a picture comes out larger than the input.
 */
#include <cstdlib>

#include "FuzzFile.h"
#include "QXMediaKit/AAC/RVQTFileParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzzFileWithInput(data, size);
    auto& parser = RVQTFileParser::sharedInstance();
    auto md = parser.metaDataDictionaryForFileAtPath(path);
    auto it = md.find("Attached picture");
    if (it != md.end()) {
        if (std::get<RVQTData>(it->second).bytes.size() > size) std::abort();
    }
    for (const auto& atom : parser.parseFileAtPath(path)) (void)atom->description();
    return 0;
}
