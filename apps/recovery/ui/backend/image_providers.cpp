/*
 * Makes the pictures QML asks for by id: recoloured line icons, file type icons and thumbnails.
 * The icon provider decodes SVG text carried in the id, draws it, and tints it if the id gives a
 * valid colour. The file type provider prefers the icon from app_info_ and falls back to an SVG
 * picked by kind. Both settle the size with side_or_default and draw through render_svg, while
 * thumbnails come from item_thumbnail_rgba. No result is kept between calls.
 */
#include "apps/recovery/ui/backend/image_providers.hpp"

#include <QPainter>
#include <QSvgRenderer>
#include <QUrl>
#include <map>

#include "apps/common/qt/qt_images.hpp"
#include "apps/common/qt/thumbnails.hpp"
#include "apps/recovery/ui/backend/app_info.hpp"

namespace apps {

namespace {

constexpr int kDefaultIconSide = 24;

// A side of zero or less counts as not given. Height falls back to the settled width, so 48 by 0
// becomes 48 by 48, while 0 by 48 becomes 24 by 48.
QSize side_or_default(const QSize& requested) {
    int w = requested.width() > 0 ? requested.width() : kDefaultIconSide;
    int h = requested.height() > 0 ? requested.height() : w;
    return {w, h};
}

QByteArray svg_document(const char* body) {
    return QByteArray(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)") + body +
           "</svg>";
}

}  // namespace

// Goes through unpremultiplied ARGB32 so that the colour can be replaced apart from alpha, and
// back to premultiplied at the end. The caller's image stays as it was, since scanLine detaches
// shared pixels first.
QImage recolored(const QImage& image, const QColor& color) {
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    // QColor::rgb sets the top byte to 255; the mask clears it so that the pixel's own alpha can
    // go there.
    const QRgb rgb = color.rgb() & 0xFFFFFFu;
    const int tint_alpha = color.alpha();
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            // A half-clear colour thins the picture further: 128 * 128 / 255 gives 64. An opaque
            // colour leaves the pixel's alpha as it was.
            int alpha = qAlpha(line[x]) * tint_alpha / 255;
            line[x] = (static_cast<QRgb>(alpha) << 24) | rgb;
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage render_svg(const QByteArray& svg, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so this must come before the early return, which
    // hands back a blank picture for SVG that doesn't parse.
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return image;
}

QByteArray builtin_file_icon_svg(const QString& kind) {
    // Built once, on the first call. Qt may call requestImage on several threads, and C++ runs
    // this initialisation once even then. Keys match by exact case.
    static const std::map<QString, const char*> bodies = {
        {"folder",
         R"(<path d="M2 6.5A1.5 1.5 0 013.5 5h5l2 2h10A1.5 1.5 0 0122 8.5v10a1.5 1.5 0 01-1.5 1.5h-17A1.5 1.5 0 012 18.5z" fill="#f8c95a"/><path d="M2 9h20v9.5a1.5 1.5 0 01-1.5 1.5h-17A1.5 1.5 0 012 18.5z" fill="#ffd96b"/>)"},
        {"image",
         R"(<rect x="3" y="3" width="18" height="18" rx="2" fill="#e7f1fb" stroke="#4f8fd1"/><circle cx="9" cy="9" r="2" fill="#f2b33d"/><path d="M4 18l5-5 4 4 3-3 4 4v1H4z" fill="#4f8fd1"/>)"},
        {"video",
         R"(<rect x="3" y="4" width="18" height="16" rx="2" fill="#efe6fb" stroke="#8a4fd8"/><path d="M10 9v6l5-3z" fill="#8a4fd8"/>)"},
        {"music",
         R"(<rect x="3" y="3" width="18" height="18" rx="2" fill="#fde9ef" stroke="#d6336c"/><path d="M10 16.5V8l7-1.5v8" fill="none" stroke="#d6336c" stroke-width="1.4"/><circle cx="8.6" cy="16.6" r="1.6" fill="#d6336c"/><circle cx="15.6" cy="15" r="1.6" fill="#d6336c"/>)"},
        {"word",
         R"(<path d="M6 2h8l5 5v15H6z" fill="#fff" stroke="#2b579a"/><rect x="3" y="9" width="10" height="9" rx="1" fill="#2b579a"/><path d="M5 11l1 5 1.5-4 1.5 4 1-5" stroke="#fff" fill="none" stroke-width="1"/>)"},
        {"sheet",
         R"(<path d="M6 2h8l5 5v15H6z" fill="#fff" stroke="#1f7244"/><rect x="3" y="9" width="10" height="9" rx="1" fill="#1f7244"/><path d="M5.5 11l5 5M10.5 11l-5 5" stroke="#fff" stroke-width="1.2"/>)"},
        {"pdf",
         R"(<path d="M6 2h8l5 5v15H6z" fill="#fff" stroke="#c42b1c"/><rect x="3" y="11" width="12" height="7" rx="1" fill="#c42b1c"/><path d="M5 16.5v-4h1.4a1 1 0 010 2H5M9 16.5v-4h1a2 2 0 010 4zM13.5 12.5H12v4M12 14.4h1.3" stroke="#fff" fill="none" stroke-width=".8"/>)"},
        {"zip",
         R"(<path d="M6 2h8l5 5v15H6z" fill="#fff8e6" stroke="#b07d12"/><path d="M14 2v5h5" fill="none" stroke="#b07d12"/><path d="M10 4h1.5M10 6.5h1.5M10 9h1.5M10 11.5h1.5" stroke="#b07d12"/><rect x="9.3" y="13" width="2.9" height="4" rx=".6" fill="#b07d12"/>)"},
        {"partition",
         R"(<rect x="2.5" y="6" width="19" height="12" rx="2" fill="#eef3ff" stroke="#3567ff"/><path d="M9 6v12M15 6v12" stroke="#3567ff"/><rect x="2.5" y="6" width="6.5" height="12" rx="2" fill="#3567ff" opacity=".25"/>)"},
        {"unreadable",
         R"(<path d="M6 2h8l5 5v15H6z" fill="#f4f4f4" stroke="#7a7a7a" stroke-dasharray="2 1"/><circle cx="12.5" cy="14.5" r="4.5" fill="#c42b1c"/><path d="M12.5 12v3M12.5 16.8v.4" stroke="#fff" stroke-width="1.4" stroke-linecap="round"/>)"},
    };
    static const char* generic =
        R"(<path d="M6 2h8l5 5v15H6z" fill="#fff" stroke="#7a7a7a"/><path d="M14 2v5h5" fill="none" stroke="#7a7a7a"/><path d="M9 12h7M9 15h7M9 18h5" stroke="#9a9a9a"/>)";
    auto it = bodies.find(kind);
    return svg_document(it == bodies.end() ? generic : it->second);
}

QImage IconImageProvider::requestImage(const QString& id, QSize* size,
                                       const QSize& requested_size) {
    // The colour comes first; the base64 text holds no "/" of its own once made URL-safe.
    qsizetype slash = id.indexOf('/');
    // An id of 3567ff/... gives #3567ff. With no slash, or one at the very start, the colour is
    // invalid and the SVG keeps its own colours. With no slash indexOf gives -1, so mid(0) below
    // takes the whole id as base64.
    QColor color(slash > 0 ? QLatin1Char('#') + id.left(slash) : QString());
    QByteArray svg =
        QByteArray::fromBase64(id.mid(slash + 1).toLatin1(), QByteArray::Base64UrlEncoding);
    QSize side = side_or_default(requested_size);
    QImage image =
        svg.isEmpty() ? QImage(side, QImage::Format_ARGB32_Premultiplied) : render_svg(svg, side);
    if (svg.isEmpty()) image.fill(Qt::transparent);
    if (color.isValid()) image = recolored(image, color);
    if (size) *size = image.size();
    return image;
}

QImage FileTypeImageProvider::requestImage(const QString& id, QSize* size,
                                           const QSize& requested_size) {
    const QStringList parts = id.split('/');
    const QString kind = QUrl::fromPercentEncoding(parts.value(0).toUtf8());
    const bool folder = parts.value(1) == QLatin1String("1");
    // Takes the fourth field and whatever follows, so a slash left in the name survives. The third
    // field isn't read: it just makes the URL differ, and QML caches pictures by URL.
    const QString name = QUrl::fromPercentEncoding(id.section('/', 3).toUtf8());
    QSize side = side_or_default(requested_size);
    QImage image;
    // Partitions and unreadable entries have marks of their own, whatever their names say.
    if (kind != QLatin1String("partition") && kind != QLatin1String("unreadable"))
        image = app_info_.file_icon(name, folder);
    if (image.width() > 0) {
        image = image.scaled(side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else {
        image = render_svg(builtin_file_icon_svg(kind), side);
    }
    if (size) *size = image.size();
    return image;
}

QImage ThumbnailImageProvider::requestImage(const QString& id, QSize* size,
                                            const QSize& requested_size) {
    // The longer edge decides: 160 by 90 asks for 160, and a request with no size falls to 256.
    int side = std::max(requested_size.width(), requested_size.height());
    std::optional<RgbaImage> picture = item_thumbnail_rgba(
        QUrl::fromPercentEncoding(id.toUtf8()).toStdString(), side > 0 ? side : 256);
    // No picture gives a null image of size 0 by 0, which QML reports as a load error.
    QImage image = picture ? qimage_from_rgba(*picture) : QImage();
    if (size) *size = image.size();
    return image;
}

}  // namespace apps
