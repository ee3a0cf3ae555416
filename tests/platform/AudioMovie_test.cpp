// Which GStreamer elements the player may plug: the demuxers of the
// imported containers and every installed parser and decoder of the
// imported codecs, whatever its name, and nothing of another type.
#include "platform/gstreamer/AudioMovie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(AudioMovieElements, EveryInstalledDecoderOfTheImportedCodecsAndNoOther) {
    auto pluggable = platform::AudioMovie::pluggableElements();
    // From plugins-base, -good and libav, which the program depends on.
    const char* allowed[] = {
        "id3demux",
        "apedemux",
        "qtdemux",
        "aacparse",
        "mpegaudioparse",
        "mpg123audiodec",
        "avdec_mp3",
        "avdec_mp2float",
        "avdec_aac",
        // AAC decoders of other names: any of them may play an M4A file.
        "avdec_aac_fixed",
        "avdec_aac_latm",
        "avdec_alac",
    };
    for (const char* name : allowed) EXPECT_TRUE(has(pluggable, name)) << name;
    // Other types, other containers, and decoders taking another type too.
    const char* refused[] = {
        "flacparse",  "avdec_flac",  "avdec_opus",    "avdec_vorbis",        "avdec_wavpack",
        "wavparse",   "oggdemux",    "matroskademux", "avdec_als",           "avdec_mp3adu",
        "avdec_h264", "rtpmpadepay", "decodebin",     "avdemux_yuv4mpegpipe"};
    for (const char* name : refused) EXPECT_FALSE(has(pluggable, name)) << name;
}

}  // namespace
