// SPDX-License-Identifier: MIT
#include "window/motif_hints.h"

void ui::ClearMotifResize(QWidget *)
{
}
