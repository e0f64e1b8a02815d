// SPDX-License-Identifier: MIT
#include "device/replies.h"

#include "platform/escaped.h"

#include <QList>
#include <QStringDecoder>

std::optional<QString> DecodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString ProbeMessage(const QString &reply, const QString &port)
{
    const bool answered = reply.contains(QLatin1String("root"), Qt::CaseSensitive) ||
                          reply.contains(QLatin1String("Root"), Qt::CaseSensitive);
    return answered ? QStringLiteral("Connected! \n") + port : NoAnswerMessage;
}

std::optional<QString> ReadMessage(const QString &reply)
{
    // Positions count characters, and a value may hold characters beyond the
    // 16-bit range, so index code points rather than QString's UTF-16 units.
    const QList<uint> text = reply.toUcs4();
    const qsizetype n = text.indexOf(uint('n'));
    if (n < 0)
        return ReadErrorMessage;
    if (text.size() - (n + 1) < 3)
        return std::nullopt;
    // One by one: QString::fromUcs4 would drop a leading U+FEFF as a byte order mark.
    QString value;
    for (qsizetype i = n + 1; i <= n + 3; ++i)
        value += QStringView(QChar::fromUcs4(char32_t(text[i])));
    return value;
}

QString EraseMessage(const QString &reply)
{
    return reply == QLatin1String("<Root><Root><Root><Root>") ? EraseDoneMessage
                                                              : EraseErrorMessage;
}

QString Quoted(const QString &reply)
{
    constexpr qsizetype Shown = 60;
    // Never cut a character outside the 16-bit range in two.
    const qsizetype cut =
        reply.size() > Shown && reply.at(Shown - 1).isHighSurrogate() ? Shown - 1 : Shown;
    return u'"' + platform::Escaped(QStringView(reply).left(cut)) + u'"' +
           (reply.size() > Shown ? QStringLiteral("...") : QString());
}
