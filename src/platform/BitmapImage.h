// The core's stand-in for the system's bitmap reader: picture bytes whose
// header has been checked, with the pixel size read from it. JPEG, PNG and
// GIF are recognised. Pixels are decoded only where they are drawn (the
// GUI's image helpers); the core passes the bytes on unchanged.
// Stateless; callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace platform {

class BitmapImage {
  public:
    enum class Format { JPEG, PNG, GIF };

    // Nothing when the bytes are not a picture of a known format with a
    // readable, non-zero size.
    static std::optional<BitmapImage> imageWithData(std::string data);

    const std::string& data() const { return data_; }
    Format format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    BitmapImage(std::string data, Format format, int width, int height)
        : data_(std::move(data)), format_(format), width_(width), height_(height) {}

    std::string data_;
    Format format_;
    int width_;
    int height_;
};

}  // namespace platform
