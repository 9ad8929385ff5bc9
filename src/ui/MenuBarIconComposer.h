#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>

namespace kestrova {

// Draws the tray icon: the template shape tinted for the panel's appearance,
// with the red badge while recording. Coordinates are points of an 18 x 18
// canvas; `scale` is the device pixels per point of the screen it goes on.
namespace MenuBarIconComposer {

inline constexpr QSizeF canvasSize{18, 18};
inline constexpr QRectF baseIconRect{0, 0, 18, 18};
inline constexpr QRectF badgeRect{10.85, -0.1, 7.5, 7.5}; // bottom right, y measured from the bottom

// The template shape from the resources; a null image when it cannot be read.
QImage loadTemplateIcon(qreal scale);

// `baseIcon` null draws the built-in microphone fallback.
QImage image(const QImage& baseIcon, bool isRecording, bool darkAppearance, qreal scale);

} // namespace MenuBarIconComposer

} // namespace kestrova
