#pragma once

#include "ui/boardtextview.h"
#include "ui/form1.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

// The main window's controls, found by their object names, as accessibility tools and a user's
// scripts see them; the window itself keeps them to itself. The window makes them on its first
// show: asking for them makes them at once, with the values the window holds.
struct Form1Controls
{
    template <typename T> static T *find(const QObject &window, const char *name)
    {
        T *child = window.findChild<T *>(QLatin1String(name));
        if (!child)
            qFatal("the main window has no %s", name);
        return child;
    }

    explicit Form1Controls(brevio::TForm1 &form1) : Form1Controls(built(form1)) {}

    QLineEdit *Edit2;
    QPushButton *Button1, *refresh1;
    brevio::BoardTextView *Memo1;
    QLineEdit *Edit3, *Edit1;
    QCheckBox *CheckBox1;
    QTimer *Timer1;

private:
    static const QWidget &built(brevio::TForm1 &form1)
    {
        form1.buildWidgets();
        return form1;
    }
    explicit Form1Controls(const QWidget &form1)
        : Edit2(find<QLineEdit>(form1, "Edit2")), Button1(find<QPushButton>(form1, "Button1")),
          refresh1(find<QPushButton>(form1, "refresh1")),
          Memo1(find<brevio::BoardTextView>(form1, "Memo1")), Edit3(find<QLineEdit>(form1, "Edit3")),
          Edit1(find<QLineEdit>(form1, "Edit1")), CheckBox1(find<QCheckBox>(form1, "CheckBox1")),
          Timer1(find<QTimer>(form1, "Timer1"))
    {
    }
};

// The tray menu's entries, by their object names.
inline QAction *trayMenuEntry(QSystemTrayIcon *icon, const char *name)
{
    for (QAction *action : icon->contextMenu()->actions())
        if (action->objectName() == QLatin1String(name))
            return action;
    qFatal("the tray menu has no %s", name);
    return nullptr;
}
