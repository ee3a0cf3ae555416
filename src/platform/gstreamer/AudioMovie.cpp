#include "platform/gstreamer/AudioMovie.h"

#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/AudioFileType.h"
#include "platform/MediaNesting.h"
#include "platform/Queue.h"

namespace platform {

namespace {

constexpr guint kChunkBytes = 64u << 10;
// playbin flags: audio only, with a volume element when the sink has none.
constexpr guint kPlayFlagsAudioSoftVolume = 0x2 | 0x10;

// The demuxers of what the music index imports: tags before MPEG audio,
// and MPEG-4 files.
constexpr const char* kAllowedDemuxers[] = {"id3demux", "apedemux", "qtdemux"};

// The codecs these carry, as the caps a parser or decoder of them takes:
// MPEG audio (version 1, any of its layers), AAC (MPEG-2 and MPEG-4, any
// stream format) and Apple Lossless.
constexpr const char* kImportedCodecCaps =
    "audio/mpeg, mpegversion=(int){1,2,4}; "
    "audio/x-alac";

// Whether the factory's klass ("Codec/Decoder/Audio") has `word` as one of
// its parts.
bool klassHas(const char* klass, std::string_view word) {
    std::string_view rest(klass ? klass : "");
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        if (rest.substr(0, slash) == word) return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// An audio parser or decoder whose every sink takes only the imported
// codecs, whatever its name (any AAC decoder installed, not one of them).
// An element that takes these and another type too is left out: it would
// decode the other type as well. Read from the registry: no plugin loads.
bool takesOnlyImportedCodecs(GstElementFactory* factory, const GstCaps* imported) {
    const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    if (!klassHas(klass, "Audio") || !(klassHas(klass, "Decoder") || klassHas(klass, "Parser")))
        return false;
    bool sinks = false;
    for (const GList* t = gst_element_factory_get_static_pad_templates(factory); t; t = t->next) {
        auto* padTemplate = static_cast<GstStaticPadTemplate*>(t->data);
        if (padTemplate->direction != GST_PAD_SINK) continue;
        GstCaps* caps = gst_static_pad_template_get_caps(padTemplate);
        bool within = caps && !gst_caps_is_any(caps) && !gst_caps_is_empty(caps) &&
                      gst_caps_is_subset(caps, imported);
        if (caps) gst_caps_unref(caps);
        if (!within) return false;
        sinks = true;
    }
    return sinks;
}

bool mayPlug(GstElementFactory* factory, const GstCaps* imported) {
    const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
    return std::any_of(std::begin(kAllowedDemuxers), std::end(kAllowedDemuxers),
                       [name](const char* a) { return std::strcmp(a, name) == 0; }) ||
           takesOnlyImportedCodecs(factory, imported);
}

// Takes every other demuxer, parser, decoder, depayloader and decryptor out
// of autoplugging for this process: playbin and decodebin only plug
// elements ranked at least "marginal", so a type that typefinding finds in
// a peer's bytes (a FLAC stream after an ID3 tag, Opus in an MPEG-4 box)
// ends the load with a missing-decoder message instead of reaching a
// demuxer of its own. The ranks live in the registry and stay as set when
// a plugin is loaded later; elements made by name (the sink description)
// are not affected. Returns the names of those left as they were.
std::vector<std::string> allowOnlyImportedTypes() {
    std::vector<std::string> allowed;
    GstCaps* imported = gst_caps_from_string(kImportedCodecCaps);
    GList* features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_ELEMENT_FACTORY);
    for (GList* f = features; f; f = f->next) {
        auto* factory = GST_ELEMENT_FACTORY(f->data);
        if (!gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODABLE))
            continue;
        auto* feature = GST_PLUGIN_FEATURE(factory);
        if (imported && mayPlug(factory, imported)) {
            allowed.emplace_back(gst_plugin_feature_get_name(feature));
        } else {
            gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
        }
    }
    gst_plugin_feature_list_free(features);
    if (imported) gst_caps_unref(imported);
    std::sort(allowed.begin(), allowed.end());
    return allowed;
}

// The elements left pluggable; set once.
std::vector<std::string>& pluggable() {
    static std::vector<std::string> names;
    return names;
}

void initGStreamer() {
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        pluggable() = allowOnlyImportedTypes();
    });
}

// The refusal of data whose first bytes are not of a type that is played.
AudioMovie::LoadError refusedContent(const std::string& name) {
    return {name + ": not MPEG audio or an MPEG-4 file"};
}

// Main queue: hands `completion` its failure later, as a load does.
void failLater(AudioMovie::LoadCompletion completion, AudioMovie::LoadError error) {
    dispatchMain([completion = std::move(completion), error = std::move(error)] {
        completion(nullptr, error);
    });
}

// The type of the regular file at `path`, told from its contents; none
// and why when it cannot be read.
std::optional<AudioFileType::Kind> fileType(const std::string& path, std::string& why) {
    // Opened without blocking: the name may be a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::optional<AudioFileType::Kind> kind;
    struct stat st;
    char head[8192];
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
    } else {
        size_t len = static_cast<size_t>(std::min<off_t>(st.st_size, sizeof head));
        if (MediaNesting::readAt(fd, 0, head, len)) {
            kind = AudioFileType::ofFile(fd, st.st_size, std::string_view(head, len));
        } else {
            why = path + ": cannot be read";
        }
    }
    ::close(fd);
    return kind;
}

std::string sinkDescription() {
    const char* env = std::getenv("WAVENEST_AUDIO_SINK");
    return env && *env ? env : "autoaudiosink";
}

// Movies between `load` and the end of their preroll; main queue only.
std::unordered_set<std::shared_ptr<AudioMovie>>& loadingMovies() {
    static std::unordered_set<std::shared_ptr<AudioMovie>> movies;
    return movies;
}

// The bytes as appsrc reads them; streaming threads call in.
struct MemorySource {
    std::shared_ptr<const std::string> bytes;
    std::mutex mutex;
    uint64_t offset = 0;  // guarded by mutex

    static void needData(GstAppSrc* src, guint length, gpointer user) {
        auto* self = static_cast<MemorySource*>(user);
        const std::string& data = *self->bytes;
        uint64_t at;
        size_t n;
        {
            std::lock_guard lock(self->mutex);
            at = self->offset;
            if (at >= data.size()) {
                n = 0;
            } else {
                guint want = length == 0 || length == G_MAXUINT ? kChunkBytes : length;
                n = std::min<uint64_t>(want, data.size() - at);
                self->offset = at + n;
            }
        }
        if (n == 0) {
            gst_app_src_end_of_stream(src);
            return;
        }
        // The buffer keeps the bytes alive however long GStreamer holds it.
        auto* keep = new std::shared_ptr<const std::string>(self->bytes);
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, const_cast<char*>(data.data()) + at, n, 0, n, keep,
            [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); });
        GST_BUFFER_OFFSET(buffer) = at;
        gst_app_src_push_buffer(src, buffer);
    }

    static gboolean seekData(GstAppSrc*, guint64 offset, gpointer user) {
        auto* self = static_cast<MemorySource*>(user);
        if (offset > self->bytes->size()) return FALSE;
        std::lock_guard lock(self->mutex);
        self->offset = offset;
        return TRUE;
    }

    static void setup(GstElement*, GstElement* source, gpointer user) {
        auto* self = static_cast<MemorySource*>(user);
        g_object_set(source, "stream-type", GST_APP_STREAM_TYPE_RANDOM_ACCESS, "size",
                     static_cast<gint64>(self->bytes->size()), "format", GST_FORMAT_BYTES, nullptr);
        GstAppSrcCallbacks callbacks{};
        callbacks.need_data = &MemorySource::needData;
        callbacks.seek_data = &MemorySource::seekData;
        gst_app_src_set_callbacks(GST_APP_SRC(source), &callbacks, self, nullptr);
    }
};

// The media type of a "missing-plugin" message for a decoder (demuxers
// count as decoders there), else "".
std::string missingDecoderType(GstMessage* message) {
    const GstStructure* s = gst_message_get_structure(message);
    if (!s || !gst_structure_has_name(s, "missing-plugin")) return "";
    const gchar* type = gst_structure_get_string(s, "type");
    GstCaps* caps = nullptr;
    if (!type || std::strcmp(type, "decoder") != 0 ||
        !gst_structure_get(s, "detail", GST_TYPE_CAPS, &caps, nullptr) || !caps)
        return "";
    std::string name = gst_caps_get_size(caps) > 0
                           ? gst_structure_get_name(gst_caps_get_structure(caps, 0))
                           : "unknown";
    gst_caps_unref(caps);
    return name;
}

// What the bus handler needs; it runs on whatever thread posts a message.
struct BusContext {
    std::weak_ptr<AudioMovie> movie;
};

}  // namespace

struct AudioMovie::Pipeline {
    GstElement* playbin = nullptr;
    MemorySource source;
    std::atomic<float> rate{0};
    std::atomic<bool> prerolled{false};
    // The last definite position and duration, in seconds (a duration below
    // 0: none yet). GStreamer cannot answer a position query while a seek
    // flushes the pipeline or before the first buffer after one reaches the
    // sink; a playing movie still has a position then.
    std::atomic<double> lastPosition{0};
    std::atomic<double> lastDuration{-1};

    ~Pipeline() {
        if (!playbin) return;
        // Joins the streaming threads, so no bus handler runs after this.
        gst_element_set_state(playbin, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(playbin);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(playbin);
    }
};

// Hands bus messages to the movie on the main queue.
struct AudioMovieBus {
    static void error(const std::weak_ptr<AudioMovie>& weak, const std::string& text) {
        if (auto movie = weak.lock()) movie->busError(text);
    }
    static void ended(const std::weak_ptr<AudioMovie>& weak) {
        if (auto movie = weak.lock()) movie->busEnded();
    }
    static void prerolled(const std::weak_ptr<AudioMovie>& weak) {
        if (auto movie = weak.lock()) movie->busPrerolled();
    }
    static void missingDecoder(const std::weak_ptr<AudioMovie>& weak, const std::string& type) {
        if (auto movie = weak.lock()) movie->busMissingDecoder(type);
    }
};

namespace {

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer user) {
    auto* context = static_cast<BusContext*>(user);
    std::weak_ptr<AudioMovie> weak = context->movie;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            std::string text = error && error->message ? error->message : "playback error";
            if (error) g_error_free(error);
            dispatchMain([weak, text] { AudioMovieBus::error(weak, text); });
            break;
        }
        case GST_MESSAGE_EOS:
            dispatchMain([weak] { AudioMovieBus::ended(weak); });
            break;
        case GST_MESSAGE_ASYNC_DONE:
            dispatchMain([weak] { AudioMovieBus::prerolled(weak); });
            break;
        case GST_MESSAGE_ELEMENT: {
            // Posted before the error that ends such a load, and handed to
            // the main queue in that order.
            std::string type = missingDecoderType(message);
            if (!type.empty())
                dispatchMain([weak, type] { AudioMovieBus::missingDecoder(weak, type); });
            break;
        }
        default:
            break;
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

}  // namespace

AudioMovie::AudioMovie() : pipeline_(std::make_unique<Pipeline>()) {}

AudioMovie::~AudioMovie() = default;

std::vector<std::string> AudioMovie::pluggableElements() {
    initGStreamer();
    return pluggable();
}

void AudioMovie::load(std::shared_ptr<const std::string> bytes, const std::string& nameHint,
                      std::chrono::milliseconds timeout, LoadCompletion completion) {
    if (!bytes || bytes->empty()) return failLater(std::move(completion), {"no audio data"});
    std::string name = nameHint + " (" + std::to_string(bytes->size()) + " bytes)";
    if (AudioFileType::ofBytes(*bytes) == AudioFileType::Kind::None)
        return failLater(std::move(completion), refusedContent(name));
    start("appsrc://", std::move(bytes), name, timeout, std::move(completion));
}

void AudioMovie::loadFile(const std::string& path, std::chrono::milliseconds timeout,
                          LoadCompletion completion) {
    std::string why;
    auto kind = fileType(path, why);
    if (!kind) return failLater(std::move(completion), {why});
    // GStreamer opens the file again: what is there then still meets only
    // the allowed elements.
    if (*kind == AudioFileType::Kind::None)
        return failLater(std::move(completion), refusedContent(path));
    initGStreamer();
    GError* error = nullptr;
    gchar* uri = gst_filename_to_uri(path.c_str(), &error);
    if (!uri) {
        std::string text = path + ": " + (error ? error->message : "not a file name");
        if (error) g_error_free(error);
        return failLater(std::move(completion), {text});
    }
    std::string target = uri;
    g_free(uri);
    start(target, nullptr, path, timeout, std::move(completion));
}

void AudioMovie::start(const std::string& uri, std::shared_ptr<const std::string> bytes,
                       const std::string& name, std::chrono::milliseconds timeout,
                       LoadCompletion completion) {
    initGStreamer();
    auto fail = [&completion](std::string error) { failLater(std::move(completion), {error}); };

    std::string description = sinkDescription();
    GError* parseError = nullptr;
    GstElement* sink = gst_parse_bin_from_description(description.c_str(), TRUE, &parseError);
    if (parseError || !sink) {
        std::string text = "audio sink \"" + description +
                           "\": " + (parseError ? parseError->message : "does not parse");
        if (parseError) g_error_free(parseError);
        if (sink) gst_object_unref(sink);
        return fail(text);
    }
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin) {
        gst_object_unref(sink);
        return fail("GStreamer has no playbin (gstreamer1.0-plugins-base missing)");
    }

    std::shared_ptr<AudioMovie> movie(new AudioMovie());
    movie->name_ = name;
    movie->loadCompletion_ = std::move(completion);
    Pipeline& p = *movie->pipeline_;
    p.playbin = playbin;
    g_object_set(playbin, "uri", uri.c_str(), "flags", kPlayFlagsAudioSoftVolume, "audio-sink",
                 sink, nullptr);
    if (bytes) {
        p.source.bytes = std::move(bytes);
        g_signal_connect(playbin, "source-setup", G_CALLBACK(&MemorySource::setup), &p.source);
    }
    GstBus* bus = gst_element_get_bus(playbin);
    gst_bus_set_sync_handler(bus, onBusMessage, new BusContext{movie},
                             [](gpointer c) { delete static_cast<BusContext*>(c); });
    gst_object_unref(bus);

    loadingMovies().insert(movie);
    std::weak_ptr<AudioMovie> weak = movie;
    mainQueue().asyncAfter(timeout, [weak] {
        if (auto m = weak.lock()) m->finishLoad({"audio not ready in time"});
    });
    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        // The bus has the reason; this line only counts when it has none.
        dispatchMain([weak] {
            if (auto m = weak.lock()) m->finishLoad({"audio output could not start"});
        });
    }
}

void AudioMovie::finishLoad(const LoadError& error) {
    if (!loadCompletion_) return;
    auto completion = std::move(loadCompletion_);
    loadCompletion_ = nullptr;
    auto self = shared_from_this();
    loadingMovies().erase(self);
    if (error.text.empty()) {
        completion(self, error);
    } else {
        completion(nullptr, error);
    }
}

void AudioMovie::busPrerolled() {
    pipeline_->prerolled = true;
    finishLoad({});
}

void AudioMovie::busMissingDecoder(const std::string& type) {
    if (loadCompletion_ && refusedType_.empty()) refusedType_ = type;
}

void AudioMovie::busError(const std::string& error) {
    // A load that fails after a stream found no allowed element failed for
    // that stream's type (GStreamer only says a plug-in is missing).
    if (loadCompletion_ && !refusedType_.empty())
        return finishLoad({name_ + ": holds " + refusedType_ + ", not MPEG audio or MPEG-4"});
    if (loadCompletion_) return finishLoad({error});
    if (failed_) {
        auto failed = failed_;  // the handler may drop this movie
        failed(error);
    }
}

void AudioMovie::busEnded() {
    if (loadCompletion_) return finishLoad({"no audio in the data"});
    if (ended_) {
        auto ended = ended_;
        ended();
    }
}

void AudioMovie::setHandlers(std::function<void()> ended,
                             std::function<void(const std::string&)> failed) {
    ended_ = std::move(ended);
    failed_ = std::move(failed);
}

void AudioMovie::play() {
    pipeline_->rate = 1;
    gst_element_set_state(pipeline_->playbin, GST_STATE_PLAYING);
}

void AudioMovie::stop() {
    pipeline_->rate = 0;
    gst_element_set_state(pipeline_->playbin, GST_STATE_PAUSED);
}

void AudioMovie::setCurrentTime(double seconds) {
    if (!std::isfinite(seconds)) return;
    seconds = std::max(0.0, seconds);
    if (auto d = duration()) seconds = std::min(seconds, *d);
    if (gst_element_seek_simple(
            pipeline_->playbin, GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            static_cast<gint64>(seconds * GST_SECOND)))
        pipeline_->lastPosition = seconds;
}

void AudioMovie::setVolume(float volume) {
    double v = std::isfinite(volume) ? std::clamp<double>(volume, 0.0, 1.0) : 0.0;
    g_object_set(pipeline_->playbin, "volume", v, nullptr);
}

float AudioMovie::rate() const { return pipeline_->rate; }

std::optional<double> AudioMovie::duration() const {
    gint64 ns = 0;
    if (gst_element_query_duration(pipeline_->playbin, GST_FORMAT_TIME, &ns) && ns >= 0)
        pipeline_->lastDuration = static_cast<double>(ns) / GST_SECOND;
    double last = pipeline_->lastDuration;
    if (last < 0) return std::nullopt;
    return last;
}

std::optional<double> AudioMovie::currentTime() const {
    gint64 ns = 0;
    if (gst_element_query_position(pipeline_->playbin, GST_FORMAT_TIME, &ns) && ns >= 0)
        pipeline_->lastPosition = static_cast<double>(ns) / GST_SECOND;
    // Before the preroll nothing is known; from then on (a movie is handed
    // out only once prerolled) the last known position stands in.
    if (!pipeline_->prerolled) return std::nullopt;
    return pipeline_->lastPosition.load();
}

std::string AudioMovie::description() const { return name_; }

}  // namespace platform
