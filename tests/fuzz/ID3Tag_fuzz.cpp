/*
 * Reads arbitrary bytes as a tagged music file, in both the frame-based and the version 1 form,
 * and checks that the frames and picture found could fit in the input.
 */
#include <cstdlib>

#include "FuzzFile.h"
#include "QXMediaKit/ID3/ID3Tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzzFileWithInput(data, size);
    if (auto tag = ID3Tag::tagForFileAtPath(path)) {
        // Six bytes is the shortest frame header, that of ID3v2.2: 60 bytes of input can hold 10
        // frames, not 11.
        if (static_cast<size_t>(tag->frames().size()) * 6 > size)
            std::abort();  // a frame needs its header
        if (auto picture = tag->imageDataFromFrameTitle("Attached picture")) {
            if (picture->size() > size) std::abort();
        }
        for (const auto& f : tag->frames()) {
            (void)f->stringValue();
            (void)f->imageData();
        }
        (void)tag->genre();
        (void)tag->description();
    }
    if (auto v1 = ID3Tag::tagVersion1ForFileAtPath(path)) {
        for (const auto& f : v1->frames()) (void)f->stringValue();
        (void)v1->genre();
    }
    return 0;
}
