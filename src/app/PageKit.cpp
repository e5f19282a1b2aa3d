#include "app/PageKit.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QMetaProperty>
#include <QPainter>
#include <QPainterPath>

namespace tavro::pages {

namespace {
// Theme icon names standing in for the symbol images on Linux desktops.
QString themeIcon(const QString &symbol) {
    if (symbol == u"opticaldisc") return QStringLiteral("media-optical");
    if (symbol.startsWith(u"checkmark")) return QStringLiteral("emblem-ok");
    if (symbol == u"exclamationmark.triangle") return QStringLiteral("dialog-warning");
    if (symbol == u"clock.arrow.circlepath") return QStringLiteral("document-open-recent");
    if (symbol == u"folder") return QStringLiteral("folder");
    return symbol;
}
} // namespace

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
    label->setProperty("symbol", symbol);
    const QIcon icon = QIcon::fromTheme(themeIcon(symbol));
    if (!icon.isNull())
        label->setPixmap(icon.pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

QWidget *symbolTextLabel(const QString &symbol, const QString &text, QWidget *parent) {
    auto *box = new QWidget(parent);
    box->setProperty("symbol", symbol);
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

CoverTile::CoverTile(int size, QWidget *parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setProperty("symbol", QStringLiteral("opticaldisc"));
}

void CoverTile::setFile(std::optional<QString> file) {
    image_ = QImage();
    if (file) {
        QImageReader reader(*file);
        image_ = reader.read();
    }
    showsImage_ = !image_.isNull();
    update();
}

void CoverTile::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(rect(), 9, 9);
    painter.setClipPath(clip);
    painter.fillPath(clip, palette().color(QPalette::Mid).lighter(160));
    if (showsImage_) {
        const QImage scaled = image_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawImage((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
        return;
    }
    const int symbol = symbolSize();
    const QIcon icon = QIcon::fromTheme(QStringLiteral("media-optical"));
    const QRect box((width() - symbol) / 2, (height() - symbol) / 2, symbol, symbol);
    if (!icon.isNull())
        icon.paint(&painter, box);
    else
        painter.drawEllipse(box);
}

} // namespace tavro::pages
