// SPDX-License-Identifier: MIT
#pragma once

#include <termios.h>

// A serial driver that does not take what tcsetattr() asks, for the lines of
// the test program that links kept_line_settings.cpp: the call succeeds, and
// the line reads back at `speed`, as a bridge whose control transfers stall
// keeps its old speed. B0: every line takes what it is asked.
void KeepLineSpeed(speed_t speed);

// tcsetattr() fails with `error` on every line; 0: it does not.
void FailLineSettings(int error);

// The question whether a line is in exclusive mode (TIOCGEXCL) fails with
// `error` on every line; 0: it does not.
void FailExclusiveModeQuestion(int error);
