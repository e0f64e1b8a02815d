// SPDX-License-Identifier: MIT
#pragma once

// Windows starts a GUI program without a console. When it was started from one
// (cmd, PowerShell), this sends its standard error there, so the diagnostics show
// where the user typed the command. A standard error already redirected to a file
// or a pipe is left as it is.
void ReachParentConsole();
