// SPDX-License-Identifier: MIT
#include "platform/escaped.h"

namespace platform {

namespace {

// Expects a whole code point: Escaped joins valid pairs first, so only an unpaired half arrives
// here as a surrogate.
bool Acts(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate: // one half of a pair only
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString Escape(char32_t c)
{
    return c < 0x100     ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
           : c < 0x10000 ? QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'))
                         : QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
}

} // namespace

// A backslash already in the text is doubled, which keeps it apart from the escapes added here.
QString Escaped(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool pair =
            text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        if (Acts(c))
            out += Escape(c);
        else if (c == u'\\' || c == u'"')
            out += u'\\' + QString(QChar(c));
        else
            out += text.mid(i, pair ? 2 : 1);
        // A pair took two code units, so its low half is skipped.
        i += pair ? 1 : 0;
    }
    return out;
}

} // namespace platform
