/*
 * Renders the tray icon at one device scale. loadTemplateIcon turns the SVG template into pixels
 * on a transparent canvas sized for that scale. image tints that shape, or a drawn microphone when
 * it gets a null image, black or white for the panel appearance, and adds the red badge while
 * recording. Drawing happens in 18-point coordinates through painter scaling, except the SVG,
 * which is rendered straight into the pixel rectangle. The result carries the scale as its device
 * pixel ratio, so it lays out at 18 points.
 */
#include "ui/MenuBarIconComposer.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <cmath>

namespace kestrova::MenuBarIconComposer {

namespace {

QSize pixelSize(qreal scale)
{
    // Each side is rounded to the nearest pixel. At scale 1.5, 18 x 1.5 = 27, giving 27 x 27. At
    // 1.25, 22.5 rounds away from zero to 23.
    return QSize(int(std::lround(canvasSize.width() * scale)), int(std::lround(canvasSize.height() * scale)));
}

QImage transparentCanvas(qreal scale)
{
    QImage canvas(pixelSize(scale), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the fill gives every later composition a clear
    // background.
    canvas.fill(Qt::transparent);
    return canvas;
}

// A microphone in a filled circle, the stand-in when the template is missing.
QImage fallbackIcon(qreal scale)
{
    QImage canvas = transparentCanvas(scale);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    QPainterPath circle;
    circle.addEllipse(QRectF(1, 1, 16, 16));
    QPainterPath mic;
    mic.addRoundedRect(QRectF(7, 4, 4, 7), 2, 2);
    QPainterPath stand;
    stand.moveTo(5.5, 9);
    // The arc starts at the left point (5.5, 9) and sweeps half of the 7-point circle through its
    // bottom at y 12.5 to (12.5, 9), making a U under the capsule. The stem then runs from that
    // bottom down to y 14.
    stand.arcTo(QRectF(5.5, 5.5, 7, 7), 180, 180);
    stand.moveTo(9, 12.5);
    stand.lineTo(9, 14);
    QPainterPathStroker stroker;
    stroker.setWidth(1.2);
    stroker.setCapStyle(Qt::RoundCap);
    // The capsule and the stroked stand are cut out of the disc, so the microphone shows as
    // transparent holes in a black circle. image later replaces the black with the tint.
    painter.fillPath(circle.subtracted(mic).subtracted(stroker.createStroke(stand)), Qt::black);
    return canvas;
}

} // namespace

QImage loadTemplateIcon(qreal scale)
{
    QSvgRenderer renderer(QStringLiteral(":/kestrova/icons/TrayIconTemplate.svg"));
    // A template that cannot be read gives a null image, which image answers with the drawn
    // microphone.
    if (!renderer.isValid())
        return {};
    QImage canvas = transparentCanvas(scale);
    QPainter painter(&canvas);
    // The SVG is fitted to the whole pixel canvas with no painter scaling, so it is rasterised at
    // full resolution for each scale.
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(canvas.size())));
    return canvas;
}

QImage image(const QImage& baseIcon, bool isRecording, bool darkAppearance, qreal scale)
{
    const QImage base = baseIcon.isNull() ? fallbackIcon(scale) : baseIcon;
    QImage canvas = transparentCanvas(scale);
    // A null canvas, for instance when the scale rounds the size to zero, gets the base image
    // resized instead, with no tint and no badge.
    if (canvas.isNull())
        return base.scaled(pixelSize(scale), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.scale(scale, scale);
    painter.drawImage(baseIconRect, base);
    // The shape takes the tint; transparent pixels stay transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(baseIconRect, darkAppearance ? Qt::white : Qt::black);
    // Normal blending returns here, so the badge paints over both the tinted shape and the
    // transparent area.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    // The badge's y is flipped from bottom-up to top-down: 18 - (-0.1) - 7.5 = 10.6, giving
    // (10.85, 10.6, 7.5, 7.5). That rectangle reaches 18.35, slightly past the canvas edge.
    if (isRecording) {
        // The badge's rectangle is given with the origin at the bottom left.
        const QRectF badge(badgeRect.x(), canvasSize.height() - badgeRect.y() - badgeRect.height(),
            badgeRect.width(), badgeRect.height());
        // Soft shadow: black at 16 %, half a point down, blurred by 0.8 (two faint rings stand in for the blur).
        painter.setPen(Qt::NoPen);
        // Both 8 % ellipses cover the inner area, so their alpha there is 0.08 + 0.08 x 0.92,
        // about 0.15. The outer 0.4-point ring stays at 0.08, giving a two-step falloff.
        for (const qreal grow : {0.8, 0.4}) {
            painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.08f));
            painter.drawEllipse(badge.translated(0, 0.5).adjusted(-grow, -grow, grow, grow));
        }
        painter.setBrush(QColor::fromRgbF(0.86f, 0.18f, 0.16f, 1.0f));
        painter.drawEllipse(badge);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.96f), 1.1));
        // The ring is inset by 0.55, half of its 1.1 pen width, so the stroke's outer edge meets
        // the red disc's edge.
        painter.drawEllipse(badge.adjusted(0.55, 0.55, -0.55, -0.55));
    }
    painter.end();
    // With this ratio the image measures 18 points wherever it is drawn. TrayIconController resets
    // the ratio before building its icon.
    canvas.setDevicePixelRatio(scale);
    return canvas;
}

} // namespace kestrova::MenuBarIconComposer
