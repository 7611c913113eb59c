#include "DefaultButton.h"

#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>

void bindReturnKey(QPushButton* button) {
    button->setDefault(true);
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), button->window());
        shortcut->setContext(Qt::WindowShortcut);
        // click() does nothing once the button is disabled.
        QObject::connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
    }
}
