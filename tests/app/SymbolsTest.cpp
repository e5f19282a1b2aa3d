/*
 * Renders symbols to images and examines or compares their pixels, to show that the bundled
 * drawings suffice on their own. Tests that go through Symbols::icon first create a NoIconTheme,
 * which changes QIcon's process-wide settings and puts them back when the test ends. The tests of
 * tinted and bundled drawings run without it.
 */
#include "app/Symbols.h"

#include "app/AppTestSupport.h"
#include "app/RipperWindow.h"
#include "support/TempDir.h"

#include <QIcon>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

namespace {

// A desktop without any icon theme: the theme search finds nothing.
struct NoIconTheme {
    // The destructor's body runs before members are destroyed, so QIcon has its old search paths
    // back before this folder goes away.
    TempDir empty;
    // These four initializers run before the constructor's body and so capture the settings as
    // they were; moving the reads after the setters would save the replaced values.
    QStringList searchPaths = QIcon::themeSearchPaths();
    QStringList fallbackPaths = QIcon::fallbackSearchPaths();
    QString theme = QIcon::themeName();
    QString fallback = QIcon::fallbackThemeName();
    NoIconTheme() {
        QIcon::setThemeSearchPaths({empty.path()});
        QIcon::setFallbackSearchPaths({});
        QIcon::setThemeName(QStringLiteral("tavro-no-theme"));
        // The fallback theme needs the unknown name too, or a symbol missing from the main theme
        // could still be found there.
        QIcon::setFallbackThemeName(QStringLiteral("tavro-no-theme"));
    }
    ~NoIconTheme() {
        QIcon::setThemeSearchPaths(searchPaths);
        QIcon::setFallbackSearchPaths(fallbackPaths);
        QIcon::setThemeName(theme);
        QIcon::setFallbackThemeName(fallback);
    }
};

// A null icon gives a null image, which callers can test for.
QImage picture(const QIcon &icon, int size) { return icon.pixmap(size, size).toImage(); }

// The window's symbols: sidebar pages, toolbar, activity bar, pages and controls.
const QStringList windowSymbols{
    QStringLiteral("opticaldisc"),        QStringLiteral("clock.arrow.circlepath"),
    QStringLiteral("folder.badge.plus"),  QStringLiteral("arrow.clockwise"),
    QStringLiteral("eject"),              QStringLiteral("exclamationmark.triangle"),
    QStringLiteral("checkmark.circle"),   QStringLiteral("checkmark.circle.fill"),
    QStringLiteral("checkmark.seal"),     QStringLiteral("xmark.circle"),
    QStringLiteral("folder"),
};

} // namespace

TEST(Symbols, EveryWindowSymbolIsDrawnWithoutAnIconTheme) {
    NoIconTheme none;
    for (const QString &symbol : windowSymbols) {
        SCOPED_TRACE(symbol.toStdString());
        EXPECT_TRUE(Symbols::bundledSymbols().contains(symbol));
        for (int size : {14, 16, 40}) {
            const QImage image = picture(Symbols::icon(symbol), size);
            // Stops the test here, so that drawnColor is not handed a null image.
            ASSERT_FALSE(image.isNull()) << size;
            EXPECT_TRUE(drawnColor(image).isValid()) << "nothing visible at " << size;
        }
    }
}

TEST(Symbols, TheHistoryPageAndRefreshLookDifferent) {
    NoIconTheme none;
    // Asking RipperPages for the name ties the check to the symbol the page really uses, even if
    // that is changed later.
    const QImage history = picture(Symbols::icon(RipperPages::symbol(RipperPage::history)), 32);
    const QImage refresh = picture(Symbols::icon(QStringLiteral("arrow.clockwise")), 32);
    const QImage rip = picture(Symbols::icon(RipperPages::symbol(RipperPage::rip)), 32);
    // Compares pixels, not names. Two null images are equal, so this also fails if neither symbol
    // could be drawn.
    EXPECT_NE(history, refresh);
    EXPECT_NE(history, rip);
    // Likewise the two folder symbols and the two check marks.
    EXPECT_NE(picture(Symbols::icon(QStringLiteral("folder")), 32),
              picture(Symbols::icon(QStringLiteral("folder.badge.plus")), 32));
    EXPECT_NE(picture(Symbols::icon(QStringLiteral("checkmark.circle")), 32),
              picture(Symbols::icon(QStringLiteral("checkmark.circle.fill")), 32));
}

TEST(Symbols, TintedSymbolsShowTheirColourAndDimWhenDisabled) {
    const QColor orange(255, 149, 0);
    for (const QString &symbol : Symbols::bundledSymbols()) {
        SCOPED_TRACE(symbol.toStdString());
        const QIcon icon = Symbols::tinted(symbol, orange);
        const QColor shown = drawnColor(picture(icon, 32));
        ASSERT_TRUE(shown.isValid());
        // A white check mark inside a filled circle brightens the mean a little.
        EXPECT_NEAR(shown.red(), orange.red(), 20);
        // White raises green and blue, while red is already at its maximum of 255. Green may
        // therefore lie between 109 and 189, and blue may rise from 0 to 60.
        EXPECT_NEAR(shown.green(), orange.green(), 40);
        EXPECT_LE(shown.blue(), 60);
        const QImage disabled = icon.pixmap(QSize(32, 32), QIcon::Disabled).toImage();
        // Requires only that the disabled picture differs, not by how much it is dimmed.
        EXPECT_NE(disabled, picture(icon, 32));
    }
}

TEST(Symbols, UnknownSymbolsHaveNoDrawing) {
    EXPECT_TRUE(Symbols::bundled(QStringLiteral("no.such.symbol")).isNull());
    // An unknown name must stay null when tinted as well, instead of becoming an icon with nothing
    // in it.
    EXPECT_TRUE(Symbols::tinted(QStringLiteral("no.such.symbol"), Qt::red).isNull());
}
