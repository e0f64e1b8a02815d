// SPDX-License-Identifier: MIT
#pragma once

class QString;

// Shows the window to assistive technology for what it is: a frame, a status
// line whose messages screen readers speak, and buttons whose "Press" action
// runs what a mouse press on them runs. Call it once the window is built.
void ExposeToAssistiveTechnology();

// Tells screen readers that the status line now shows text, so that they speak
// it once.
void AnnounceStatus(const QString &text);
