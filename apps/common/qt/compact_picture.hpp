// A picture held in its encoded form, for the many list thumbnails a large folder keeps in
// memory: a photo's 240 x 180 thumbnail takes some 20 KB as JPEG against 130 KB as pixels.
// Copies share the encoded bytes; pixels are made only where the picture is drawn.
#pragma once

#include <QByteArray>
#include <QImage>

namespace apps {

class CompactPicture {
  public:
    CompactPicture() = default;
    // An opaque picture is kept as JPEG of high quality, one with transparency as PNG, so
    // its edges and alpha stay exact; a null picture gives the null compact picture.
    static CompactPicture encode(const QImage& picture);

    bool is_null() const { return bytes_.isEmpty(); }
    QSize size() const { return size_; }
    // The pixels, decoded anew on each call, resampled to `scaled` when given (in one pass,
    // cheaper than decoding and scaling); null for the null picture.
    QImage decoded(QSize scaled = {}) const;
    // Names the picture: copies have the same key, every encoded picture another.
    qint64 key() const { return key_; }
    // The encoded bytes, shared by every copy.
    const QByteArray& bytes() const { return bytes_; }

    bool operator==(const CompactPicture&) const = default;

  private:
    qint64 key_ = 0;
    QSize size_;
    QByteArray bytes_;
};

}  // namespace apps
