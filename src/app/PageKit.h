#pragma once
// Small pieces shared by the window's pages: plain-text labels, the named symbol images and the
// square cover tile. Symbol names are kept as the "symbol" property of the label that shows them,
// so the window's look can map them to theme icons and tests can read them.
#include "library/RipLibrary.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>

namespace tavro::pages {

// A label showing outside text verbatim (never as rich text).
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr);
// Dims a widget's text like the platform's secondary style; `orange` for warnings.
void setSecondary(QWidget *widget);
void setOrange(QWidget *widget);
// A small icon label for a named symbol image, at `size` pixels.
QLabel *symbolLabel(const QString &symbol, int size, QWidget *parent = nullptr);
// A label with a symbol image and a plain text, in one row. The text label is named "text".
QWidget *symbolTextLabel(const QString &symbol, const QString &text, QWidget *parent = nullptr);
// Calls `slot` on `receiver` whenever any observed property of the library changes.
void onAnyChange(RipLibrary &library, QObject *receiver, const char *slot);

// The square cover tile: the image of `file` scaled to fit, or the "opticaldisc" symbol at a third
// of the size when there is no file or it cannot be loaded as an image.
class CoverTile : public QWidget {
    Q_OBJECT
public:
    explicit CoverTile(int size, QWidget *parent = nullptr);
    // Loads the file again each time (no cache).
    void setFile(std::optional<QString> file);
    bool showsImage() const { return showsImage_; }
    int symbolSize() const { return size_ / 3; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int size_;
    bool showsImage_ = false;
    QImage image_;
};

} // namespace tavro::pages
