// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

class QPushButton;

// Runs the action when mouse button 1 goes down on the button (a quick second
// press arrives as a double-click and counts too), then lets the button take the
// press so it shows its pressed look. The keyboard does not trigger it.
void BindPress(QPushButton *button, const char *action, std::function<void()> run);

// Whether BindPress gave the button an action.
bool HasBoundPress(const QPushButton *button);

// Runs the action BindPress gave the button, as a mouse press on it does, once
// the event loop comes to it: the caller goes on at once. Nothing runs should the
// button be gone by then.
void PostBoundPress(QPushButton *button);
