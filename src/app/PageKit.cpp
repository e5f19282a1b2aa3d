#include "app/PageKit.h"

#include "app/Symbols.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPainter>
#include <QScreen>

namespace tavro::pages {

QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

namespace {

class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
        painter.drawText(area, int(alignment()) | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

} // namespace

QLabel *elidedLabel(const QString &text, QWidget *parent) {
    auto *label = new ElidedLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setToolTip(text);
    return label;
}

namespace {

void setColor(QWidget *widget, const QColor &color, const QString &style) {
    QList<QWidget *> colored{widget};
    if (auto *text = widget->findChild<QLabel *>(QStringLiteral("text"), Qt::FindDirectChildrenOnly))
        colored << text;
    for (QWidget *target : colored) {
        target->setProperty("style", style);
        QPalette palette = target->palette();
        palette.setColor(QPalette::WindowText, color);
        target->setPalette(palette);
    }
    QList<QLabel *> symbols = widget->findChildren<QLabel *>();
    if (auto *self = qobject_cast<QLabel *>(widget))
        symbols << self;
    for (QLabel *label : symbols) {
        const int size = label->property("symbolSize").toInt();
        if (size > 0)
            label->setPixmap(Symbols::tinted(Symbols::symbolOf(label), color).pixmap(size, size));
    }
}

} // namespace

void setSecondary(QWidget *widget) {
    setColor(widget, widget->palette().color(QPalette::PlaceholderText), QStringLiteral("secondary"));
}

QColor orange() { return {255, 149, 0}; }

QColor green() { return {40, 167, 69}; }

void setOrange(QWidget *widget) { setColor(widget, orange(), QStringLiteral("orange")); }

void setGreen(QWidget *widget) { setColor(widget, green(), QStringLiteral("green")); }

QLabel *symbolLabel(const QString &symbol, int size, QWidget *parent) {
    auto *label = new QLabel(parent);
    Symbols::tag(label, symbol);
    label->setProperty("symbolSize", size);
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

void fitToTitle(QMessageBox &box) {
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!grid)
        return;
    QFont titleFont = box.font();
    titleFont.setBold(true);
    // Room for the frame's buttons and the title's padding as common window managers draw them.
    constexpr int frameControls = 160;
    constexpr int iconAndMargins = 80;
    const QFontMetrics text(box.font());
    int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + frameControls;
    width = std::max(width, text.horizontalAdvance(box.informativeText()) + iconAndMargins);
    width = std::max(width, text.horizontalAdvance(box.text()) + iconAndMargins);
    if (const QScreen *screen = box.screen())
        width = std::min(width, screen->availableGeometry().width() / 2);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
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
