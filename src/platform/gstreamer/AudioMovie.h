// A song held in memory (or in a local file), played through GStreamer: the stand-in for a movie
// made from a data reference. This folder is the only code that includes
// GStreamer headers.
//
// The pipeline is `playbin` reading the bytes through `appsrc` in
// random-access mode (or a local file through its own source), so MP3 and MPEG-4 files (movie
// header at either end) play and seek from memory.
//
// Only what the music index imports is decoded: MPEG audio and MPEG-4
// files (AudioFileType), with the codecs these carry (MPEG audio, AAC,
// Apple Lossless). Data of any other type is refused from its first bytes
// before a pipeline is made, and the pipeline may only plug the demuxers,
// parsers and decoders of these types (GStreamer's others are never
// chosen in this process), so bytes from a peer or a file reach no other
// demuxer or decoder, whatever typefinding makes of them. Any installed
// decoder of these codecs may be chosen, not one named.
//
// The audio goes to the sink described by the
// environment variable WAVENEST_AUDIO_SINK (a gst-launch style description,
// for instance a capture into a file), else to "autoaudiosink". A
// description that does not parse is an error, never a silent fallback to
// the default sink.
//
// Threads: `load`, `play`, `stop`, `setCurrentTime` and the handlers run on
// the main queue; `rate`, `duration`, `currentTime` and `description` may
// be called from any thread. The last owner may drop a movie on any thread
// except a GStreamer streaming thread (nothing here hands it one).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class AudioMovie : public std::enable_shared_from_this<AudioMovie> {
  public:
    // Why a load failed (empty `text` after a load that worked).
    struct LoadError {
        std::string text;  // for instance "Could not determine type of stream."
    };
    // The movie, paused at its start, or none and why.
    using LoadCompletion =
        std::function<void(std::shared_ptr<AudioMovie> movie, const LoadError& error)>;

    // Main queue. Builds the pipeline for `bytes` and prerolls it without
    // blocking the caller; `completion` runs later on the main queue, once:
    // with the movie when the first audio is ready at the sink, else with
    // none and the error (sink description that does not parse, data that
    // cannot be decoded, no preroll within `timeout`, data of a type that
    // is not played). `nameHint` only names the movie in log lines.
    static void load(std::shared_ptr<const std::string> bytes, const std::string& nameHint,
                     std::chrono::milliseconds timeout, LoadCompletion completion);
    // The same for the audio file at `path` (absolute), read from the disk
    // as it plays; the file may be removed once the movie is loaded. Its
    // first bytes are checked before GStreamer opens it. The path names
    // the movie in log lines.
    static void loadFile(const std::string& path, std::chrono::milliseconds timeout,
                         LoadCompletion completion);

    // The demuxers, parsers and decoders (GStreamer element factories) this
    // process may plug, by name: the demuxers of the imported containers and
    // every installed audio parser and decoder that takes only the imported
    // codecs. Any thread; starts GStreamer when it has not started.
    static std::vector<std::string> pluggableElements();

    ~AudioMovie();
    AudioMovie(const AudioMovie&) = delete;
    AudioMovie& operator=(const AudioMovie&) = delete;

    // Main queue. `ended` runs when playback reached the end of the data,
    // `failed` when decoding broke down after the movie was loaded; both on
    // the main queue, never after the movie is gone.
    void setHandlers(std::function<void()> ended, std::function<void(const std::string&)> failed);

    // Main queue. Starts or continues playback.
    void play();
    // Main queue. Pauses; the position stays.
    void stop();
    // Main queue. Jumps to `seconds`, clamped to [0, duration].
    void setCurrentTime(double seconds);
    // Linear gain, clamped to [0, 1]. Any thread.
    void setVolume(float volume);

    // 1 after `play`, 0 after `stop` (and before the first play). Any thread.
    float rate() const;
    // Seconds. Any thread. The duration: none until it is known, then the
    // last one known. The position: none before the preroll (a loaded movie
    // always has one); while GStreamer cannot tell (a seek flushing the
    // pipeline), the last one known or the seek's target.
    std::optional<double> duration() const;
    std::optional<double> currentTime() const;
    // "<nameHint> (<n> bytes)", or the file's path. Any thread.
    std::string description() const;

    struct Pipeline;  // GStreamer objects; defined in the .cpp

  private:
    friend struct AudioMovieBus;
    AudioMovie();
    // Builds the pipeline for `uri` (with `bytes` as its source when it is
    // "appsrc://") and starts the preroll.
    static void start(const std::string& uri, std::shared_ptr<const std::string> bytes,
                      const std::string& name, std::chrono::milliseconds timeout,
                      LoadCompletion completion);
    void finishLoad(const LoadError& error);
    void busError(const std::string& error);
    void busMissingDecoder(const std::string& type);
    void busEnded();
    void busPrerolled();

    std::unique_ptr<Pipeline> pipeline_;
    std::string name_;
    LoadCompletion loadCompletion_;  // main queue; set while loading
    // Main queue: the first type found while loading that no allowed
    // element takes (a load that then fails was refused for it).
    std::string refusedType_;
    std::function<void()> ended_;  // main queue
    std::function<void(const std::string&)> failed_;
};

}  // namespace platform
