// SPDX-License-Identifier: MIT
#include "device/status_line.h"

#include <utility>

namespace {

// Keeps one replaceable callback in a function-local static, empty at first; SetStatusLine swaps
// it and ShowStatus calls it.
StatusLine &CurrentLine()
{
    static StatusLine line;
    return line;
}

} // namespace

StatusLine SetStatusLine(StatusLine line)
{
    return std::exchange(CurrentLine(), std::move(line));
}

void ShowStatus(const QString &Text)
{
    if (CurrentLine())
        CurrentLine()(Text);
}
