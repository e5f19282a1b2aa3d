#include "app/Symbols.h"

#include <QApplication>
#include <QHash>
#include <QStyle>
#include <QWidget>

namespace tavro::Symbols {

namespace {

struct ThemeIcon {
    const char *theme;
    QStyle::StandardPixmap fallback;
};

ThemeIcon themeIcon(const QString &symbol) {
    static const QHash<QString, ThemeIcon> icons{
        {QStringLiteral("opticaldisc"), {"media-optical", QStyle::SP_DriveCDIcon}},
        {QStringLiteral("clock.arrow.circlepath"), {"document-open-recent", QStyle::SP_BrowserReload}},
        {QStringLiteral("exclamationmark.triangle"), {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("checkmark.circle"), {"emblem-ok", QStyle::SP_DialogApplyButton}},
        {QStringLiteral("xmark.circle"), {"window-close", QStyle::SP_DialogCloseButton}},
        {QStringLiteral("folder.badge.plus"), {"folder-new", QStyle::SP_FileDialogNewFolder}},
        {QStringLiteral("arrow.clockwise"), {"view-refresh", QStyle::SP_BrowserReload}},
        {QStringLiteral("eject"), {"media-eject", QStyle::SP_DriveCDIcon}},
    };
    return icons.value(symbol, ThemeIcon{"image-missing", QStyle::SP_FileIcon});
}

} // namespace

QIcon icon(const QString &symbol) {
    const ThemeIcon entry = themeIcon(symbol);
    const QString name = QString::fromLatin1(entry.theme);
    if (QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return QApplication::style()->standardIcon(entry.fallback);
}

void tag(QWidget *widget, const QString &symbol) { widget->setProperty("symbol", symbol); }

QString symbolOf(const QWidget *widget) { return widget->property("symbol").toString(); }

} // namespace tavro::Symbols
