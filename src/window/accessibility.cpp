// SPDX-License-Identifier: MIT
#include "window/accessibility.h"

#include "window/bindings.h"
#include "window/buttons.h"
#include "window/window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <utility>

// Screen readers (Orca 43 among them) speak a changed name or description only
// of the object that has the focus, and with Qt 6.4 they do not even get the
// new text with the change; Qt before 6.8 has no announcement event. What they do
// speak is a status bar's notification as it shows. So the status line is a
// status bar holding one notification, the message, which shows with each one;
// from Qt 6.8 on the notification announces each message instead.

namespace {

class Notification : public QAccessibleInterface {
public:
    explicit Notification(QLabel *label) : statusLine(label) {}

    bool isValid() const override { return statusLine; }
    // It has no object of its own: Qt would file it under the status line's.
    QObject *object() const override { return nullptr; }
    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(statusLine);
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name && statusLine ? statusLine->text() : QString();
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override { return parent() ? parent()->rect() : QRect(); }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invisible = !statusLine || !statusLine->isVisible();
        return state;
    }

private:
    QPointer<QLabel> statusLine;
};

QAccessible::Id RegisterNotification(QLabel *statusLine)
{
    auto *notification = new Notification(statusLine);
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks): QAccessible owns it until ~StatusLine deletes it by id
    return QAccessible::registerAccessibleInterface(notification);
}

class StatusLine : public QAccessibleWidget {
public:
    explicit StatusLine(QLabel *label)
        : QAccessibleWidget(label, QAccessible::StatusBar),
          notification(RegisterNotification(label))
    {
    }
    ~StatusLine() override { QAccessible::deleteAccessibleInterface(notification); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 1; }
    QAccessibleInterface *child(int index) const override
    {
        return index == 0 ? QAccessible::accessibleInterface(notification) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child == QAccessible::accessibleInterface(notification) ? 0 : -1;
    }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

private:
    const QAccessible::Id notification;
};

// A push button whose "Press" runs its bound action the way a mouse press does
// (the keyboard still runs nothing), and clicks it when it has none.
class Button : public QAccessibleWidget {
public:
    explicit Button(QPushButton *button) : QAccessibleWidget(button, QAccessible::PushButton) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return button()->text().remove(QLatin1Char('&'));
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.pressed = button()->isDown();
        return state;
    }
    QStringList actionNames() const override
    {
        QStringList names;
        if (widget()->isEnabled())
            names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &name) override
    {
        if (name != pressAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        if (!widget()->isEnabled())
            return;
        // Later, from the event loop: the caller gets its answer at once rather
        // than after the action's pauses.
        if (HasBoundPress(button()))
            PostBoundPress(button());
        else
            button()->animateClick();
    }

private:
    QPushButton *button() const { return static_cast<QPushButton *>(widget()); }
};

QAccessibleInterface *MakeAccessibleInterface(const QString &, QObject *object)
{
    if (object == ui::Win)
        return new QAccessibleWidget(ui::Win, QAccessible::Window);
    if (object == ui::Display)
        return new StatusLine(ui::Display);
    for (const ui::ButtonRow &row : ui::Buttons)
        if (object == *row.widget)
            return new Button(*row.widget);
    return nullptr;
}

} // namespace

void ExposeToAssistiveTechnology()
{
    [[maybe_unused]] static const bool installed =
        (QAccessible::installFactory(MakeAccessibleInterface), true);
    // Qt makes a widget's interface at the first event about it, which may come
    // from its constructor, before the pointers above are set: drop those so
    // that the next query asks MakeAccessibleInterface().
    QList<QWidget *> widgets{ui::Win, ui::Display};
    for (const ui::ButtonRow &row : ui::Buttons)
        widgets << *row.widget;
    for (QWidget *widget : std::as_const(widgets))
        if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(widget))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void AnnounceStatus(const QString &text)
{
    if (text.isEmpty())
        return;
    QAccessibleInterface *statusLine = QAccessible::queryAccessibleInterface(ui::Display);
    QAccessibleInterface *notification = statusLine ? statusLine->child(0) : nullptr;
    if (!notification)
        return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Newer screen readers (Orca 48) speak a notification only the first time
    // it shows, and speak announcements instead.
    QAccessibleAnnouncementEvent announced(notification, text);
    QAccessible::updateAccessibility(&announced);
#else
    QAccessibleEvent shown(notification, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
#endif
}
