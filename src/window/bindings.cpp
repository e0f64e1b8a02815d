#include "window/bindings.h"

#include "device/pause.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <exception>
#include <iostream>

namespace {

class PressBinding : public QObject {
public:
    PressBinding(QPushButton *button, const char *action, std::function<void()> run)
        : QObject(button), action(action), run(std::move(run))
    {
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) &&
            static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton && !Ending(watched))
            RunGuarded(action, run);
        return false;
    }

private:
    // Presses made during an action wait in the queue behind whatever came
    // before them: one behind the click on Exit, the window manager's close or
    // a request to end finds the window closed and runs nothing.
    static bool Ending(QObject *button)
    {
        return StopRequested() || !static_cast<QWidget *>(button)->window()->isVisible();
    }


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
