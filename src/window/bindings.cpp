// SPDX-License-Identifier: MIT
#include "window/bindings.h"

#include "device/run_guarded.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPushButton>

namespace {

QEvent::Type PressPostedType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class PressBinding : public QObject {
    Q_OBJECT
public:
    PressBinding(QPushButton *button, const char *actionName, std::function<void()> runAction)
        : QObject(button), action(actionName), run(std::move(runAction))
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
        if (type == PressPostedType()) {
            press();
            return true;
        }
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

void PostBoundPress(QPushButton *button)
{
    QCoreApplication::postEvent(button, new QEvent(PressPostedType()));
}

#include "bindings.moc"
