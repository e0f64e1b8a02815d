// SPDX-License-Identifier: MIT
#pragma once

#include <QFont>

namespace ui {

// The window's typeface: Helvetica, or a sans-serif face in its place.
// Fontconfig (Linux and the BSDs) already files Helvetica under sans-serif and
// maps it to a face with its metrics (Liberation Sans, Nimbus Sans); a style
// hint there would make Qt skip that mapping for the default sans-serif face,
// so the hint is given only where the font database does not know Helvetica.
inline QFont WindowFont(int points)
{
    QFont font(QStringLiteral("Helvetica"), points);
#if !defined(Q_OS_UNIX)
    font.setStyleHint(QFont::SansSerif);
#endif
    return font;
}

} // namespace ui
