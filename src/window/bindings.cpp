// SPDX-License-Identifier: MIT
#include "window/bindings.h"

#include "device/run_guarded.h"
#include "platform/platform.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPushButton>

namespace {

class PressBinding : public QObject {
    Q_OBJECT
public:
    PressBinding(QPushButton *button, const char *action, std::function<void()> run)
        : QObject(button), action(action), run(std::move(run))
    {
        button->installEventFilter(this);
    }

    // The one way in for every press, the mouse's and assistive technology's.
    void press()
    {
        if (!Ending(parent()))
            RunGuarded(action, run);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) &&
            static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            press();
        return false;
    }

private:
    // Presses made during an action wait in the queue behind whatever came
    // before them: one behind the click on Exit, the window manager's close or
    // a request to end finds the window closed and runs nothing.
    static bool Ending(QObject *button)
    {
        return platform::StopRequested() || !static_cast<QWidget *>(button)->window()->isVisible();
    }

    const char *action;
    std::function<void()> run;
};

} // namespace

void BindPress(QPushButton *button, const char *action, std::function<void()> run)
{
    new PressBinding(button, action, std::move(run));
}

static PressBinding *BindingOf(const QPushButton *button)
{
    return button->findChild<PressBinding *>(QString(), Qt::FindDirectChildrenOnly);
}

bool HasBoundPress(const QPushButton *button)
{
    return BindingOf(button) != nullptr;
}

void RunBoundPress(QPushButton *button)
{
    if (PressBinding *binding = BindingOf(button))
        binding->press();
}

#include "bindings.moc"
