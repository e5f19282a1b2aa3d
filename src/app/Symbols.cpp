/*
 * Turns symbol names into icons, drawn from the desktop's icon theme or from SVG files in the
 * resources. icon() takes the theme's icon when it can be drawn and otherwise goes to bundled(),
 * which, like tinted(), wraps the name in a SymbolEngine. The engine keeps no picture: for each
 * request it picks a colour and calls render(), which draws the SVG or finds it in QPixmapCache.
 * Icons without a fixed colour therefore follow the application's palette.
 */
#include "app/Symbols.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPaintDevice>
#include <QPalette>
#include <QPixmapCache>
#include <QWidget>

#include <optional>

// Resources of a static library are linked only when something refers to them.
static void initSymbolResources() {
    // The static's initialiser runs once, however often this is called. The function stands
    // outside the namespace because Q_INIT_RESOURCE does not work inside one.
    static const bool done = [] {
        Q_INIT_RESOURCE(symbols);
        return true;
    }();
    Q_UNUSED(done);
}

namespace tavro::Symbols {

namespace {

// Freedesktop icon names that stand for the symbols.
const QHash<QString, QString> &themeNames() {
    static const QHash<QString, QString> names{
        {QStringLiteral("opticaldisc"), QStringLiteral("media-optical")},
        {QStringLiteral("clock.arrow.circlepath"), QStringLiteral("document-open-recent")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("dialog-warning")},
        {QStringLiteral("checkmark.circle"), QStringLiteral("emblem-ok")},
        {QStringLiteral("xmark.circle"), QStringLiteral("window-close")},
        {QStringLiteral("folder"), QStringLiteral("folder")},
        {QStringLiteral("folder.badge.plus"), QStringLiteral("folder-new")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh")},
        {QStringLiteral("eject"), QStringLiteral("media-eject")},
    };
    return names;
}

QString resourcePath(const QString &symbol) { return QStringLiteral(":/symbols/") + symbol + QStringLiteral(".svg"); }

// The bundled drawings use "currentColor" for every stroke and fill that follows the text.
QPixmap render(const QString &symbol, int side, const QColor &color) {
    if (side <= 0)
        return {};
    // Holds everything the picture depends on, such as "tavro.symbol:folder:#ff000000:16", so a
    // changed palette colour asks for a new entry instead of finding the old one.
    const QString key = QStringLiteral("tavro.symbol:%1:%2:%3").arg(symbol, color.name(QColor::HexArgb)).arg(side);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    QFile file(resourcePath(symbol));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    // The colour goes in as opaque #rrggbb; its alpha is applied to the finished image below.
    svg.replace("currentColor", QColor(color.rgb()).name().toLatin1());
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(side, side));
    QImage image = reader.read();
    // Null when the SVG plug-in is missing or the drawing can't be read. Nothing is cached then,
    // so the next request tries again.
    if (image.isNull())
        return {};
    // Fading the whole image at once keeps overlapping strokes from showing through each other.
    if (color.alpha() < 255) {
        QImage faded(image.size(), QImage::Format_ARGB32_Premultiplied);
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setOpacity(color.alphaF());
        painter.drawImage(0, 0, image);
        // Ended before the assignment, since QImage makes a deep copy of an image that is still
        // being painted on.
        painter.end();
        image = faded;
    }
    pixmap = QPixmap::fromImage(image);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

class SymbolEngine final : public QIconEngine {
public:
    SymbolEngine(QString symbol, std::optional<QColor> color) : symbol_(std::move(symbol)), color_(color) {}

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override {
        return render(symbol_, std::min(size.width(), size.height()), colorFor(mode));
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override {
        // The pixmap is rendered in device pixels and drawn into a rectangle in logical ones: a
        // side of 16 at a ratio of 1.5 gives 24 pixels, which stay sharp on the screen.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = std::min(rect.width(), rect.height());
        QPixmap shown = render(symbol_, qRound(side * ratio), colorFor(mode));
        if (shown.isNull())
            return;
        QRect target(0, 0, side, side);
        target.moveCenter(rect.center());
        painter->drawPixmap(target, shown);
    }

    // Reports the square that is really drawn: 24 by 16 gives 16 by 16.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    QIconEngine *clone() const override { return new SymbolEngine(symbol_, color_); }
    QString key() const override { return QStringLiteral("tavro.symbol"); }

private:
    QColor colorFor(QIcon::Mode mode) const {
        // A fixed colour changes only for disabled icons, where an alpha of 1.0 becomes 0.45;
        // selected ones keep it even on a highlighted row.
        if (color_) {
            if (mode != QIcon::Disabled)
                return *color_;
            QColor dimmed = *color_;
            dimmed.setAlphaF(color_->alphaF() * 0.45);
            return dimmed;
        }
        // Read at each request and not stored, so existing icons take on a new palette when they
        // are next painted.
        const QPalette palette = QGuiApplication::palette();
        switch (mode) {
        case QIcon::Disabled:
            return palette.color(QPalette::Disabled, QPalette::WindowText);
        case QIcon::Selected:
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        case QIcon::Normal:
        case QIcon::Active:
            break;
        }
        return palette.color(QPalette::Active, QPalette::WindowText);
    }

    QString symbol_;
    // Empty means that the palette decides.
    std::optional<QColor> color_;
};

QIcon engineIcon(const QString &symbol, std::optional<QColor> color) {
    initSymbolResources();
    // A missing drawing gives a null icon, which callers can test for, instead of an engine that
    // paints nothing.
    if (!QFile::exists(resourcePath(symbol)))
        return {};
    return QIcon(new SymbolEngine(symbol, color));
}

// A theme icon only counts when it can be drawn (an SVG theme needs Qt's SVG plug-in).
QIcon themeIcon(const QString &symbol) {
    // A symbol without an entry in the table gives an empty name, and icon() then uses the bundled
    // drawing.
    const QString name = themeNames().value(symbol);
    if (name.isEmpty() || !QIcon::hasThemeIcon(name))
        return {};
    QIcon icon = QIcon::fromTheme(name);
    return icon.pixmap(16, 16).isNull() ? QIcon() : icon;
}

} // namespace

QIcon icon(const QString &symbol) {
    // Decided once per theme: the lookup walks the theme's folders.
    static QHash<QString, QIcon> chosen;
    // Both theme names are part of the key, so a theme switch leads to a new choice. The line
    // breaks keep the parts apart: "a" with "bc" differs from "ab" with "c".
    const QString key =
        QIcon::themeName() + QLatin1Char('\n') + QIcon::fallbackThemeName() + QLatin1Char('\n') + symbol;
    if (auto found = chosen.constFind(key); found != chosen.constEnd())
        return *found;
    QIcon result = themeIcon(symbol);
    if (result.isNull())
        result = bundled(symbol);
    // A null result is stored as well, so a symbol found nowhere is looked up only once per theme.
    chosen.insert(key, result);
    return result;
}

QIcon tinted(const QString &symbol, const QColor &color) { return engineIcon(symbol, color); }

QIcon bundled(const QString &symbol) { return engineIcon(symbol, std::nullopt); }

// Names may contain dots, so just the four characters of ".svg" are cut off:
// "folder.badge.plus.svg" gives "folder.badge.plus".
QStringList bundledSymbols() {
    initSymbolResources();
    QStringList symbols;
    for (const QString &file : QDir(QStringLiteral(":/symbols")).entryList({QStringLiteral("*.svg")}, QDir::Files))
        symbols << file.chopped(4);
    return symbols;
}

// Bypasses SymbolEngine, so neither the palette nor a tint recolours it.
QIcon applicationIcon() {
    initSymbolResources();
    return QIcon(QStringLiteral(":/icons/tavro-cd-ripper.svg"));
}

void tag(QWidget *widget, const QString &symbol) { widget->setProperty("symbol", symbol); }

// Empty for a widget that tag() was never called on; the property name must be the same in both
// functions.
QString symbolOf(const QWidget *widget) { return widget->property("symbol").toString(); }

} // namespace tavro::Symbols
