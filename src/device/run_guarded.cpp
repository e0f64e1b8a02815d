// SPDX-License-Identifier: MIT
#include "device/run_guarded.h"

#include "platform/platform.h"

#include <QString>
#include <exception>

// Catches whatever the action throws and writes it as a diagnostic prefixed with the action's
// name; exceptions not derived from std::exception get a fixed text.
void RunGuarded(const char *action, const std::function<void()> &run)
{
    try {
        run();
    } catch (const std::exception &e) {
        platform::WriteDiagnostic(
            QStringLiteral("%1: %2").arg(QLatin1String(action), QString::fromUtf8(e.what())));
    } catch (...) {
        platform::WriteDiagnostic(
            QStringLiteral("%1: unexpected failure").arg(QLatin1String(action)));
    }
}
