// SPDX-License-Identifier: MIT
// libFuzzer target over the whole reply path: the bytes the device sent, decoded
// as UTF-8, trimmed, and judged as a probe, read and erase reply. Each step is
// checked against a small independent reading of what it must do, so that a
// wrong answer counts as a finding, not only a crash.

#include "device/replies.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

[[noreturn]] void Finding(const char *what)
{
    std::fprintf(stderr, "reply fuzzer: %s\n", what);
    std::abort();
}

void Expect(bool holds, const char *what)
{
    if (!holds)
        Finding(what);
}

// Strict UTF-8 as RFC 3629 gives it, byte ranges and all: no overlong forms,
// no surrogates, nothing beyond U+10FFFF, no cut sequence.
std::optional<std::u32string> StrictUtf8(const uint8_t *data, size_t size)
{
    std::u32string out;
    size_t i = 0;
    while (i < size) {
        const uint8_t b = data[i];
        size_t length;
        char32_t c;
        uint8_t low = 0x80, high = 0xbf; // range of the second byte
        if (b < 0x80) {
            out += char32_t(b);
            ++i;
            continue;
        } else if (b >= 0xc2 && b <= 0xdf) {
            length = 2;
            c = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            length = 3;
            c = b & 0x0f;
            if (b == 0xe0)
                low = 0xa0;
            if (b == 0xed)
                high = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            length = 4;
            c = b & 0x07;
            if (b == 0xf0)
                low = 0x90;
            if (b == 0xf4)
                high = 0x8f;
        } else {
            return std::nullopt;
        }
        if (size - i < length)
            return std::nullopt;
        for (size_t k = 1; k < length; ++k) {
            const uint8_t next = data[i + k];
            const uint8_t min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xbf;
            if (next < min || next > max)
                return std::nullopt;
            c = (c << 6) | (next & 0x3f);
        }
        out += c;
        i += length;
    }
    return out;
}

// Unicode's White_Space characters.
bool IsWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::u32string Trimmed(const std::u32string &text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsWhiteSpace(text[begin]))
        ++begin;
    while (end > begin && IsWhiteSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Code point by code point: QString::fromUcs4 would take a leading U+FEFF for
// a byte order mark and drop it.
QString FromCodePoints(const std::u32string &text)
{
    QString out;
    for (char32_t c : text) {
        if (c < 0x10000) {
            out += QChar(char16_t(c));
        } else {
            out += QChar(char16_t(0xd800 + ((c - 0x10000) >> 10)));
            out += QChar(char16_t(0xdc00 + ((c - 0x10000) & 0x3ff)));
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QString> decoded = DecodeUtf8(bytes);
    const std::optional<std::u32string> expected = StrictUtf8(data, size);
    Expect(decoded.has_value() == expected.has_value(),
           expected ? "valid UTF-8 was refused" : "invalid UTF-8 was accepted");
    if (!decoded)
        return 0;
    Expect(*decoded == FromCodePoints(*expected), "the text decoded is not the bytes sent");

    const QString reply = decoded->trimmed();
    const std::u32string text = Trimmed(*expected);
    Expect(reply == FromCodePoints(text), "trimming took the wrong characters");

    const QString port = QStringLiteral("/dev/ttyUSB0");
    const bool rootSaid =
        text.find(U"root") != std::u32string::npos || text.find(U"Root") != std::u32string::npos;
    Expect(ProbeMessage(reply, port) ==
               (rootSaid ? QStringLiteral("Connected! \n") + port : NoAnswerMessage),
           "the probe judged the reply wrongly");

    const std::optional<QString> read = ReadMessage(reply);
    const size_t n = text.find(U'n');
    if (n == std::u32string::npos)
        Expect(read == ReadErrorMessage, "a reply without n was not a read error");
    else if (text.size() - n - 1 < 3)
        Expect(!read, "a value was read from fewer than three characters after n");
    else
        Expect(read == FromCodePoints(text.substr(n + 1, 3)),
               "the value is not the three characters after the first n");

    const bool confirmed = text == U"<Root><Root><Root><Root>";
    Expect(EraseMessage(reply) == (confirmed ? EraseDoneMessage : EraseErrorMessage),
           "the erase judged the reply wrongly");

    const QString quoted = Quoted(reply);
    // At most six characters for each of 60 (\uHHHH), the quotes and "...".
    Expect(quoted.startsWith(u'"') && quoted.size() <= 6 * 60 + 5,
           "a quoted reply is not short and in quotes");
    Expect(quoted.isValidUtf16(), "quoting cut a character in two");
    return 0;
}
