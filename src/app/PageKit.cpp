/*
 * Builds and restyles the small widgets that pages and alerts share. The label factories mark what
 * they make with an object name, a symbol tag and a pixel size kept as a property; the colour
 * setters find the parts again by those marks, so a caller needs to keep just the widget it was
 * given. Text too wide for its place is cut while painting, and the stored text stays whole. Other
 * helpers widen message boxes, track keyboard focus for lists and wire a library's change signals
 * to one slot.
 */
#include "app/PageKit.h"

#include "app/Symbols.h"
#include "common/TextColours.h"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>

namespace tavro::pages {

QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(parent);
    // Set before the text, so that markup in it is not taken for rich text even for a moment.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

namespace {

class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // Width 0 in both hints lets a layout shrink the label below its text; the height still comes
    // from QLabel, so the line keeps its height.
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

ElidedComboBox::ElidedComboBox(QWidget *parent) : QComboBox(parent) {
    // Wide enough for its texts where there is room, yet able to give way to the window's
    // smallest size.
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Above zero, this makes the minimum size hint count characters instead of measuring the
    // items, so one long item cannot hold the window wide.
    setMinimumContentsLength(12);
}

// Shows the whole text as a tooltip when it is cut and no tooltip was set; QComboBox handles the
// other cases.
bool ElidedComboBox::event(QEvent *event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const QString text = currentText();
        if (shownText() != text) {
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text, this);
            return true;
        }
    }
    return QComboBox::event(event);
}

QRect ElidedComboBox::textArea() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style draws the text one pixel in from each side of the edit field.
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).adjusted(1, 0, -1, 0);
}

// Measured afresh from the current geometry and font, so painting and the check in event() agree
// on whether the text is cut. In a very narrow picker the area's width can come out negative,
// hence the floor of 0.
QString ElidedComboBox::shownText() const {
    return fontMetrics().elidedText(currentText(), Qt::ElideRight, std::max(0, textArea().width()));
}

void ElidedComboBox::paintEvent(QPaintEvent *) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Replaced in the local option alone: the style draws the cut text while currentText() stays
    // whole.
    option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

namespace {

// Colours the widget, its direct child named "text" if there is one, and the symbol labels at any
// depth below it. Symbols are tinted again from their tag, not from the pixmap on show, so
// repeated calls do not build on an earlier tint.
void setColor(QWidget *widget, const QColor &color, const QString &style) {
    QList<QWidget *> colored{widget};
    if (auto *text = widget->findChild<QLabel *>(QStringLiteral("text"), Qt::FindDirectChildrenOnly))
        colored << text;
    for (QWidget *target : colored) {
        target->setProperty("style", style);
        QPalette palette = target->palette();
        // Without a colour group this covers active, inactive and disabled alike, so the text
        // keeps the colour when its panel is disabled.
        palette.setColor(QPalette::WindowText, color);
        target->setPalette(palette);
    }
    QList<QLabel *> symbols = widget->findChildren<QLabel *>();
    // findChildren leaves out the widget itself, which may be a symbol label.
    if (auto *self = qobject_cast<QLabel *>(widget))
        symbols << self;
    for (QLabel *label : symbols) {
        // A label without the property yields 0 and is skipped: setting a pixmap would wipe out
        // its text.
        const int size = label->property("symbolSize").toInt();
        if (size > 0)
            label->setPixmap(Symbols::tinted(Symbols::symbolOf(label), color).pixmap(size, size));
    }
}

} // namespace

void setSecondary(QWidget *widget) {
    setColor(widget, TextColours::secondary(widget->palette()), QStringLiteral("secondary"));
}

void setPlaceholderColours(QWidget *widget) {
    QPalette palette = widget->palette();
    TextColours::setPlaceholderColours(palette);
    widget->setPalette(palette);
}

// The full-strength orange and green are too light on a light window: both are made readable on
// the application's palette.
QColor orange() { return TextColours::readable(QColor(255, 149, 0), QGuiApplication::palette()); }

QColor green() { return TextColours::readable(QColor(40, 167, 69), QGuiApplication::palette()); }

// The colour is worked out from the application's palette at the time of the call; a later palette
// change takes effect with the next call.
void setOrange(QWidget *widget) { setColor(widget, orange(), QStringLiteral("orange")); }

void setGreen(QWidget *widget) { setColor(widget, green(), QStringLiteral("green")); }

QLabel *symbolLabel(const QString &symbol, int size, QWidget *parent) {
    auto *label = new QLabel(parent);
    Symbols::tag(label, symbol);
    // Read back by setColor(), which has to render the symbol again at the same size.
    label->setProperty("symbolSize", size);
    label->setPixmap(Symbols::icon(symbol).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// The symbol's 14 pixels and the spacing of 4 come before the text, so a caller that cuts the text
// to a fixed box width has to take off 18.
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

QToolButton *dismissButton(QWidget *parent) {
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(Symbols::icon(QStringLiteral("xmark.circle")));
    Symbols::tag(button, QStringLiteral("xmark.circle"));
    button->setAccessibleName(QStringLiteral("Dismiss Message"));
    button->setToolTip(QStringLiteral("Dismiss Message"));
    return button;
}

// Measures the title and texts as they are now, so it belongs after they are set. With a bold
// title of 200 pixels and a text of 450, the width is max(200 + 160, 450 + 80) = 530, unless half
// the available screen is less.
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
    // An empty item of no height in a new last row, across all columns, forces the grid to this
    // width without moving the box's own contents.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

namespace {

// Draws the rows as the style does, without its faint focus mark, and a ring of its own around the
// current row while the view has keyboard focus.
class KeyboardFocusDelegate : public QStyledItemDelegate {
public:
    // The view gets the focus and key events but its viewport gets the mouse presses, so both are
    // watched.
    explicit KeyboardFocusDelegate(QAbstractItemView *view)
        : QStyledItemDelegate(view), view_(view), viewport_(view->viewport()) {
        view->installEventFilter(this);
        viewport_->installEventFilter(this);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        QStyleOptionViewItem plain = option;
        plain.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, plain, index);
        if (!keyboard_ || !(option.state & QStyle::State_HasFocus))
            return;
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette &palette = option.palette;
        const QColor fill = palette.color(selected ? QPalette::Highlight : QPalette::Base);
        // The first colour that stands out from the row's fill at 3:1, as a focus mark must.
        QColor ring = palette.color(QPalette::Text);
        // A selected row tries HighlightedText against Highlight, another row Highlight against
        // Base; where that falls short of 3:1, Text is used, even if it falls short too.
        for (const QColor candidate : {palette.color(selected ? QPalette::HighlightedText : QPalette::Highlight),
                                       palette.color(QPalette::Text)}) {
            if (TextColours::contrast(candidate, fill) >= 3) {
                ring = candidate;
                break;
            }
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(ring, 2));
        painter->setBrush(Qt::NoBrush);
        // A pen 2 wide reaches 1 pixel to each side of its path, so with the inset of 2 the ring
        // stays 1 pixel inside the row and is not clipped.
        painter->drawRoundedRect(QRectF(option.rect).adjusted(2, 2, -2, -2), 4, 4);
        painter->restore();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        switch (event->type()) {
        case QEvent::FocusIn: {
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            // Coming back to the window keeps what was shown before.
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
                setKeyboard(reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                            reason == Qt::ShortcutFocusReason);
            break;
        }
        case QEvent::KeyPress:
            // Moving by keys after a click brings the ring back, though the focus has not changed.
            if (watched == view_)
                setKeyboard(true);
            break;
        case QEvent::MouseButtonPress:
            setKeyboard(false);
            break;
        default:
            break;
        }
        // The delegate's own filter is for editors; the view's events only pass through here. (The
        // view may be half destroyed by now: only its addresses are compared.)
        if (watched == view_ || watched == viewport_)
            return false;
        return QStyledItemDelegate::eventFilter(watched, event);
    }

private:
    // Repaints the whole viewport, since the ring depends on this flag and the view does not know
    // of it. The guarded pointer turns null once the viewport is destroyed, as can happen while
    // the view is being torn down.
    void setKeyboard(bool value) {
        if (value == keyboard_)
            return;
        keyboard_ = value;
        if (viewport_)
            viewport_->update();
    }

    const QObject *view_;
    QPointer<QWidget> viewport_;
    bool keyboard_ = false;
};

} // namespace

// setItemDelegate() does not take ownership; the delegate is deleted with the view because the
// view is its parent.
void showKeyboardFocus(QAbstractItemView *view) { view->setItemDelegate(new KeyboardFocusDelegate(view)); }

void onAnyChange(RipLibrary &library, QObject *receiver, const char *slot) {
    const QMetaObject *meta = library.metaObject();
    // SLOT() puts a code digit before the signature, as in "1refresh()"; slot + 1 skips it. The
    // method must be declared as a slot, or the lookup gives -1.
    const int method = receiver->metaObject()->indexOfSlot(QMetaObject::normalizedSignature(slot + 1));
    Q_ASSERT(method >= 0);
    // Starting at the offset leaves out properties inherited from base classes. Each property with
    // a notify signal gets its own connection, so a signal shared by two properties runs the slot
    // twice.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal())
            QObject::connect(&library, property.notifySignal(), receiver, receiver->metaObject()->method(method));
    }
}

} // namespace tavro::pages
