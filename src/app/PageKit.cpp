#include "app/PageKit.h"

#include "app/Symbols.h"

#include <QHBoxLayout>
#include <QMetaProperty>

namespace tavro::pages {


QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void setSecondary(QWidget *widget) {
    widget->setProperty("style", QStringLiteral("secondary"));
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

void setOrange(QWidget *widget) {
    widget->setProperty("style", QStringLiteral("orange"));
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 149, 0));
    widget->setPalette(palette);
}

QLabel *symbolLabel(const QString &symbol, int size, QWidget *parent) {
    auto *label = new QLabel(parent);
    Symbols::tag(label, symbol);
    label->setPixmap(Symbols::icon(symbol).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

QWidget *symbolTextLabel(const QString &symbol, const QString &text, QWidget *parent) {
    auto *box = new QWidget(parent);
    Symbols::tag(box, symbol);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(symbolLabel(symbol, 14));
    auto *label = plainLabel(text);
    label->setObjectName(QStringLiteral("text"));
    row->addWidget(label, 1);
    return box;
}

void onAnyChange(RipLibrary &library, QObject *receiver, const char *slot) {
    const QMetaObject *meta = library.metaObject();
    const int method = receiver->metaObject()->indexOfSlot(QMetaObject::normalizedSignature(slot + 1));
    Q_ASSERT(method >= 0);
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal())
            QObject::connect(&library, property.notifySignal(), receiver, receiver->metaObject()->method(method));
    }
}

} // namespace tavro::pages
