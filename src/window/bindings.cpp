#include "window/bindings.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <exception>
#include <iostream>

namespace {

class PressBinding : public QObject {
    Q_OBJECT
public:
    PressBinding(QPushButton *button, const char *action, std::function<void()> run)
        : QObject(button), action(action), run(std::move(run))
    {
        button->installEventFilter(this);
    }

    void press() { RunGuarded(action, run); }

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
    const char *action;
    std::function<void()> run;
};

} // namespace

void RunGuarded(const char *action, const std::function<void()> &run)
{
    try {
        run();
    } catch (const std::exception &e) {
        std::cerr << action << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << action << ": unexpected failure" << std::endl;
    }
}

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
