/*
 * Shows the edition search as a dialog with a search page and a review page, and passes what the
 * user does on to a CDAlbumSearch model. Data runs in a circle: widget signals call the model, the
 * model emits changed, and sync copies its whole state back into the widgets. The flag syncing_
 * breaks that circle where a widget would report a change made by sync as if the user had made it.
 * Lists are rebuilt when the model's revision numbers move, so other refreshes keep their rows.
 * The helpers above the class draw the rows, empty states, spinner and heading.
 */
#include "metadata/CDAlbumSearchSheet.h"

#include "common/Text.h"
#include "common/TextColours.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tavro {

namespace {

// Item roles of the two lists.
constexpr int secondLineRole = Qt::UserRole + 1; // text under the first line; empty for none
// Left unset for rows without a number; the delegate then gives the whole width to the text.
constexpr int numberRole = Qt::UserRole + 2;     // a track position before the lines
// Stored as text without braces. syncResults writes and compares that form and
// selectionChangedInList parses it back, so the three must agree.
constexpr int idRole = Qt::UserRole + 3;         // a result's release ID

// Full-strength orange, made readable on the palette where it is used.
const QColor issueOrange(255, 149, 0);

// A font is sized in points or in pixels, and the unit not in use reports a value below zero, so
// the one that is set gets scaled. Pixel sizes are rounded and kept at 1 or more: 20 pixels at
// 0.85 become 17.
QFont scaledFont(QFont font, double factor) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else if (font.pixelSize() > 0)
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * factor)));
    return font;
}
// Used for measuring in sizeHint and for drawing in paint; a different font in either place would
// clip the second line or leave a gap.
QFont captionFont() { return scaledFont(QApplication::font(), 0.85); }

QColor secondaryColour(const QPalette &palette) { return TextColours::secondary(palette); }

// Titles and artists come from outside, so the format is fixed to plain text before any text is
// set. With Qt's automatic detection a title containing tags would be rendered as markup.
QLabel *plainLabel(const QString &text = {}, QWidget *parent = nullptr) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Changes the colour in the label's own palette, so the labels around it keep theirs.
void setSecondary(QLabel *label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryColour(palette));
    label->setPalette(palette);
}

// The platform symbols named for the sheet, from the icon theme when it has them.
QIcon symbol(const char *name, QWidget *widget) {
    // The style's standard icon serves as the fallback when the theme lacks the named one. A name
    // not listed here gives a null icon, so a new symbol needs its own branch.
    QStyle *style = widget->style();
    const QString key = QString::fromLatin1(name);
    if (key == QLatin1String("exclamationmark.triangle"))
        return QIcon::fromTheme(QStringLiteral("dialog-warning"), style->standardIcon(QStyle::SP_MessageBoxWarning));
    if (key == QLatin1String("magnifyingglass"))
        return QIcon::fromTheme(QStringLiteral("edit-find"), style->standardIcon(QStyle::SP_FileDialogContentsView));
    if (key == QLatin1String("opticaldisc"))
        return QIcon::fromTheme(QStringLiteral("media-optical"), style->standardIcon(QStyle::SP_DriveCDIcon));
    if (key == QLatin1String("chevron.left"))
        return QIcon::fromTheme(QStringLiteral("go-previous"), style->standardIcon(QStyle::SP_ArrowBack));
    return {};
}

// The sheet's title reports itself as a heading to assistive technology.
constexpr const char *headingProperty = "tavroHeading";

// Reports the label with the Heading role and its text as the name; the other kinds of text are
// left to QAccessibleWidget.
class HeadingAccessible : public QAccessibleWidget {
public:
    explicit HeadingAccessible(QLabel *label) : QAccessibleWidget(label, QAccessible::Heading) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return static_cast<QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// Qt asks installed factories about objects throughout the application, not just this sheet.
// Returning null for anything but a marked QLabel leaves those objects to the other factories. The
// cast relies on the class name test before it.
QAccessibleInterface *headingFactory(const QString &className, QObject *object) {
    if (className == QLatin1String("QLabel") && object && object->property(headingProperty).toBool())
        return new HeadingAccessible(static_cast<QLabel *>(object));
    return nullptr;
}

QLabel *headingLabel(const QString &text) {
    // A static local is initialised once per process, so opening the sheet again does not install
    // the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(headingFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // Marked before anything asks for the label's accessible interface, which is then cached.
    auto *label = new QLabel;
    label->setProperty(headingProperty, true);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont font = scaledFont(label->font(), 1.3);
    font.setBold(true);
    label->setFont(font);
    return label;
}

// A symbol above a title and a description, centred in the space it is given.
class EmptyStateView : public QWidget {
public:
    // Equal stretches above and below keep the three labels together in the vertical middle. The
    // labels start empty; setContent fills them.
    EmptyStateView() {
        auto *layout = new QVBoxLayout(this);
        layout->setSpacing(6);
        layout->addStretch(1);
        icon_ = plainLabel();
        icon_->setAlignment(Qt::AlignCenter);
        title_ = plainLabel();
        title_->setObjectName(QStringLiteral("emptyTitle"));
        title_->setAlignment(Qt::AlignCenter);
        QFont font = scaledFont(title_->font(), 1.2);
        font.setBold(true);
        title_->setFont(font);
        description_ = plainLabel();
        description_->setObjectName(QStringLiteral("emptyDescription"));
        description_->setAlignment(Qt::AlignCenter);
        description_->setWordWrap(true);
        setSecondary(description_);
        layout->addWidget(icon_);
        layout->addWidget(title_);
        layout->addWidget(description_);
        layout->addStretch(1);
    }
    void setContent(const char *symbolName, const QString &title, const QString &description) {
        // sync calls this at every change of state, so the same content returns early and the icon
        // is not looked up and rendered again. The symbol's name is compared too, since two states
        // could share their texts.
        if (symbol_ == symbolName && title_->text() == title && description_->text() == description)
            return;
        symbol_ = symbolName;
        icon_->setPixmap(symbol(symbolName, this).pixmap(40, 40));
        title_->setText(title);
        description_->setText(description);
    }

private:
    QByteArray symbol_;
    QLabel *icon_;
    QLabel *title_;
    QLabel *description_;
};

// A small spinning indicator, running while it is visible.
class Spinner : public QWidget {
public:
    // Eight steps of 80 ms make one turn in 640 ms. Each step moves the bright spoke on by one and
    // asks for a repaint.
    Spinner() {
        setFixedSize(16, 16);
        timer_.setInterval(80);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % 8;
            update();
        });
    }

protected:
    // The timer follows visibility, so sync just shows or hides the spinner and a hidden one
    // causes no wake-ups.
    void showEvent(QShowEvent *) override { timer_.start(); }
    void hideEvent(QHideEvent *) override { timer_.stop(); }
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        const QColor colour = palette().color(QPalette::WindowText);
        for (int i = 0; i < 8; ++i) {
            QColor spoke = colour;
            // Opacity rises from 0.15 to 1 around the circle. At step 3, spoke 3 gives 0 and is
            // faintest, while spoke 2 gives (2 - 3 + 8) % 8 = 7 and is fully opaque. Adding 8
            // keeps the left side of the remainder from going negative.
            spoke.setAlphaF(0.15 + 0.85 * double((i - step_ + 8) % 8) / 7.0);
            painter.setPen(QPen(spoke, 1.8, Qt::SolidLine, Qt::RoundCap));
            // Spokes are 45 degrees apart and run from radius 3.5 to 7, which with the pen's width
            // just fits the 16-pixel square.
            const double angle = i * M_PI / 4.0;
            painter.drawLine(QPointF(3.5 * std::cos(angle), 3.5 * std::sin(angle)),
                             QPointF(7 * std::cos(angle), 7 * std::sin(angle)));
        }
    }

private:
    QTimer timer_;
    int step_ = 0;
};

// One line of a row: line breaks from outside text would run out of the row.
QString singleLine(QString text) {
    // Each break is replaced one for one, so a carriage return with a line feed leaves two blanks.
    // The text is a copy and the item's data stays as it was.
    for (QChar &c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029))
            c = QLatin1Char(' ');
    return text;
}

// A row of one or two lines of plain text, optionally after a right-aligned number column.
class RowDelegate : public QStyledItemDelegate {
public:
    // The title weight and spacings are fixed per list; sizeHint and paint both read them, which
    // keeps measured and drawn rows in step.
    RowDelegate(QObject *parent, bool mediumTitle, int padding, int lineSpacing)
        : QStyledItemDelegate(parent), mediumTitle_(mediumTitle), padding_(padding), lineSpacing_(lineSpacing) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const QFontMetrics first(firstFont(option.font));
        int height = first.height();
        if (!index.data(secondLineRole).toString().isEmpty())
            height += lineSpacing_ + QFontMetrics(captionFont()).height();
        // The width falls back to 200 when the option carries no rectangle yet.
        return {option.rect.width() > 0 ? option.rect.width() : 200, height + 2 * padding_};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        // The style draws the row's background and selection from a copy stripped of text and
        // icon. Left in, the title would be drawn a second time beneath the lines painted below.
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.icon = QIcon();
        QStyle *style = background.widget ? background.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, background.widget);

        const bool selected = option.state & QStyle::State_Selected;
        // The results list is disabled while work runs, so rows need disabled colours too.
        const QPalette::ColorGroup group = option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        const QColor primary = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
        // On a selected row the second line takes the highlight's text colour, because the
        // secondary colour is chosen for the normal background and could be hard to read on the
        // highlight. A disabled row uses the disabled text colour for both lines.
        const QColor secondary = selected                      ? primary
                                 : group == QPalette::Disabled ? option.palette.color(group, QPalette::Text)
                                                               : secondaryColour(option.palette);

        // The view uses one painter for many rows, so font and pen are restored at the end.
        painter->save();
        QRect area = option.rect.adjusted(8, padding_, -8, -padding_);
        const QVariant number = index.data(numberRole);
        // An unset role gives an invalid variant, which differs from the number 0; a track at
        // position 0 still gets its column.
        if (number.isValid()) {
            painter->setFont(option.font);
            painter->setPen(secondary);
            painter->drawText(QRect(area.left(), area.top(), 30, area.height()), Qt::AlignRight | Qt::AlignVCenter,
                              QString::number(number.toInt()));
            // Moves the left edge and keeps the right one, so the text area becomes 40 narrower:
            // 30 for the number and 10 for the gap.
            area.setLeft(area.left() + 30 + 10);
        }

        const QString firstLine = singleLine(index.data(Qt::DisplayRole).toString());
        const QString secondLine = singleLine(index.data(secondLineRole).toString());
        const QFont first = firstFont(option.font);
        const QFont second = captionFont();
        const int firstHeight = QFontMetrics(first).height();
        // Includes the spacing above the caption, so a row without a second line needs no special
        // case in the centring. The drawing below takes the spacing off again.
        const int secondHeight = secondLine.isEmpty() ? 0 : lineSpacing_ + QFontMetrics(second).height();
        // Centres the lines as one block. In a row of exactly the height from sizeHint the
        // remainder is 0; it matters when the view gives the row more.
        int top = area.top() + (area.height() - firstHeight - secondHeight) / 2;

        painter->setFont(first);
        painter->setPen(primary);
        painter->drawText(QRect(area.left(), top, area.width(), firstHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(first).elidedText(firstLine, Qt::ElideRight, area.width()));
        // The second line starts below the first line and the spacing. Like the first, it is
        // shortened with an ellipsis at the right, as the lists have no horizontal scroll bar.
        if (!secondLine.isEmpty()) {
            top += firstHeight + lineSpacing_;
            painter->setFont(second);
            painter->setPen(secondary);
            painter->drawText(QRect(area.left(), top, area.width(), secondHeight - lineSpacing_),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetrics(second).elidedText(secondLine, Qt::ElideRight, area.width()));
        }
        painter->restore();
    }

private:
    // Both measuring and painting take the first line's font from here, so a heavier title cannot
    // outgrow the space measured for it.
    QFont firstFont(QFont font) const {
        if (mediumTitle_)
            font.setWeight(QFont::Medium);
        return font;
    }

    bool mediumTitle_;
    int padding_;
    int lineSpacing_;
};

// Builds the look shared by the results and the track list. Uniform sizes stay off because a row
// without a second line is lower than one with it.
QListWidget *rowList(const QString &accessibleName, bool mediumTitle, int padding, int lineSpacing) {
    auto *list = new QListWidget;
    list->setAccessibleName(accessibleName);
    list->setAlternatingRowColors(true);
    list->setUniformItemSizes(false);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A view does not take ownership of its delegate, so the list is made its parent and deletes
    // it.
    list->setItemDelegate(new RowDelegate(list, mediumTitle, padding, lineSpacing));
    return list;
}

QPushButton *button(const QString &text) {
    auto *b = new QPushButton(Text::literalMnemonicText(text));
    b->setAutoDefault(false); // only the page's own default button answers Return
    return b;
}

// A caption above a field whose own label is only for assistive technology.
QWidget *fieldColumn(const QString &caption, const QString &placeholder, QLineEdit *field) {
    // The field is created by the caller and becomes a child of this column when it is added to
    // the layout. The caption doubles as the field's accessible name, so a screen reader announces
    // what sighted users read above it.
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    QLabel *label = plainLabel(caption);
    label->setFont(captionFont());
    setSecondary(label);
    field->setAccessibleName(caption);
    field->setPlaceholderText(placeholder);
    field->setClearButtonEnabled(false);
    layout->addWidget(label);
    layout->addWidget(field);
    return column;
}

} // namespace

// The model is created without a parent here; the constructor below adopts it at once.
CDAlbumSearchSheet::CDAlbumSearchSheet(AudioCDDisc disc, QString artist, QString album, CDAlbumSearch::Apply apply,
                                       QWidget *parent)
    : CDAlbumSearchSheet(new CDAlbumSearch(std::move(disc), std::move(artist), std::move(album), std::move(apply)),
                         parent) {}

// Takes ownership of the model, which must be a heap object and not be deleted elsewhere. The
// order matters: build reads the model's terms and connects to it, and sync touches widgets that
// build creates.
CDAlbumSearchSheet::CDAlbumSearchSheet(CDAlbumSearch *model, QWidget *parent) : QDialog(parent), model_(model) {
    model_->setParent(this);
    setWindowTitle(QStringLiteral("Search by Artist & Album"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(width, height);
    QPalette hints = palette();
    TextColours::setPlaceholderColours(hints);
    setPalette(hints);
    build();
    connect(model_, &CDAlbumSearch::changed, this, &CDAlbumSearchSheet::sync);
    connect(model_, &CDAlbumSearch::dismissRequested, this, &QDialog::accept);
    // However the sheet goes away (Cancel, Escape, a taken edition, the window closing it), its work stops.
    connect(this, &QDialog::finished, model_, &CDAlbumSearch::close);
    // The model announces changes, not its initial state, so the first fill is done by hand.
    sync();
    artistField_->setFocus(Qt::OtherFocusReason);
}

// Creates every widget once; from then on sync changes texts, visibility and enabled state but
// replaces no page.
void CDAlbumSearchSheet::build() {
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(22, 22, 22, 22);
    root->setSpacing(14);
    root->addWidget(headingLabel(QStringLiteral("Search by Artist & Album")));

    pages_ = new QStackedWidget;
    searchPage_ = buildSearchPage();
    reviewPage_ = buildReviewPage();
    pages_->addWidget(searchPage_);
    pages_->addWidget(reviewPage_);
    // The stretch gives the pages the height left over. The dialog's size is fixed, so an issue
    // line that appears takes its space from the pages.
    root->addWidget(pages_, 1);

    // Icon and text sit in one widget so that sync can show or hide the whole line with one call.
    issueRow_ = new QWidget;
    auto *issueLayout = new QHBoxLayout(issueRow_);
    issueLayout->setContentsMargins(0, 0, 0, 0);
    QLabel *issueIcon = plainLabel();
    issueIcon->setPixmap(symbol("exclamationmark.triangle", this).pixmap(16, 16));
    issueIcon->setAlignment(Qt::AlignTop);
    issueText_ = plainLabel();
    issueText_->setObjectName(QStringLiteral("issueText"));
    issueText_->setWordWrap(true);
    QPalette issuePalette = issueText_->palette();
    issuePalette.setColor(QPalette::WindowText, TextColours::readable(issueOrange, issuePalette));
    issueText_->setPalette(issuePalette);
    issueLayout->addWidget(issueIcon);
    issueLayout->addWidget(issueText_, 1);
    root->addWidget(issueRow_);

    auto *footer = new QHBoxLayout;
    spinner_ = new Spinner;
    spinner_->setObjectName(QStringLiteral("spinner"));
    activityText_ = plainLabel();
    activityText_->setObjectName(QStringLiteral("activityText"));
    cancelButton_ = button(QStringLiteral("Cancel"));
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    // Both action buttons exist side by side in the footer, and sync shows the one that belongs to
    // the current page.
    reviewButton_ = button(QStringLiteral("Review Edition"));
    reviewButton_->setObjectName(QStringLiteral("reviewButton"));
    useButton_ = button(QStringLiteral("Use This Edition"));
    useButton_->setObjectName(QStringLiteral("useButton"));
    footer->addWidget(spinner_, 0, Qt::AlignVCenter);
    footer->addWidget(activityText_, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    footer->addWidget(cancelButton_, 0, Qt::AlignVCenter);
    footer->addWidget(reviewButton_, 0, Qt::AlignVCenter);
    footer->addWidget(useButton_, 0, Qt::AlignVCenter);
    root->addLayout(footer);

    // Escape reaches QDialog::reject as well.
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    // The buttons call the model directly. The model checks its own state as well, so enabling and
    // disabling them in sync is a matter of display.
    connect(reviewButton_, &QPushButton::clicked, model_, &CDAlbumSearch::review);
    connect(useButton_, &QPushButton::clicked, model_, &CDAlbumSearch::useEdition);
}

QWidget *CDAlbumSearchSheet::buildSearchPage() {
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    // The fields start with the model's terms, so the first sync finds them equal and leaves them
    // alone.
    artistField_ = new QLineEdit(model_->artist());
    artistField_->setObjectName(QStringLiteral("artistField"));
    albumField_ = new QLineEdit(model_->album());
    albumField_->setObjectName(QStringLiteral("albumField"));
    searchButton_ = button(QStringLiteral("Search"));
    searchButton_->setObjectName(QStringLiteral("searchButton"));
    // Bottom alignment puts the Search button level with the fields and not with the captions
    // above them.
    row->addWidget(fieldColumn(QStringLiteral("Artist"), QStringLiteral("Artist name"), artistField_), 1,
                   Qt::AlignBottom);
    row->addWidget(fieldColumn(QStringLiteral("Album"), QStringLiteral("Album title"), albumField_), 1,
                   Qt::AlignBottom);
    row->addWidget(searchButton_, 0, Qt::AlignBottom);
    layout->addLayout(row);

    searchContent_ = new QStackedWidget;
    resultsList_ = rowList(QStringLiteral("Matching editions"), true, 4, 4);
    resultsList_->setObjectName(QStringLiteral("resultsList"));
    resultsList_->setSelectionMode(QAbstractItemView::SingleSelection);
    auto *empty = new EmptyStateView;
    // sync casts this pointer back to EmptyStateView, so nothing of another type may be stored in
    // it.
    emptyState_ = empty;
    emptyState_->setObjectName(QStringLiteral("emptyState"));
    searchContent_->addWidget(resultsList_);
    searchContent_->addWidget(emptyState_);
    layout->addWidget(searchContent_, 1);

    // textEdited reports typing but not setText, so the texts written by sync do not come back to
    // the model as edits.
    connect(artistField_, &QLineEdit::textEdited, model_, &CDAlbumSearch::setArtist);
    connect(albumField_, &QLineEdit::textEdited, model_, &CDAlbumSearch::setAlbum);
    // Return in a field also presses the default "Search" button; the second request finds the
    // search running and does nothing.
    connect(artistField_, &QLineEdit::returnPressed, model_, &CDAlbumSearch::search);
    connect(albumField_, &QLineEdit::returnPressed, model_, &CDAlbumSearch::search);
    connect(searchButton_, &QPushButton::clicked, model_, &CDAlbumSearch::search);
    // This signal also fires when code changes the selection, for example while the list is
    // cleared and refilled; the slot checks syncing_ for that reason.
    connect(resultsList_, &QListWidget::itemSelectionChanged, this, &CDAlbumSearchSheet::selectionChangedInList);
    return page;
}

QWidget *CDAlbumSearchSheet::buildReviewPage() {
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    backButton_ = button(QStringLiteral("Search Results"));
    backButton_->setObjectName(QStringLiteral("backButton"));
    backButton_->setIcon(symbol("chevron.left", this));
    layout->addWidget(backButton_, 0, Qt::AlignLeft);

    // A container of its own lets sync hide title and artist together when no result is selected.
    resultHeader_ = new QWidget;
    auto *header = new QVBoxLayout(resultHeader_);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(2);
    resultTitle_ = plainLabel();
    resultTitle_->setObjectName(QStringLiteral("resultTitle"));
    QFont headline = resultTitle_->font();
    headline.setBold(true);
    resultTitle_->setFont(headline);
    resultArtist_ = plainLabel();
    resultArtist_->setObjectName(QStringLiteral("resultArtist"));
    setSecondary(resultArtist_);
    header->addWidget(resultTitle_);
    header->addWidget(resultArtist_);
    layout->addWidget(resultHeader_);

    discRow_ = new QWidget;
    auto *discLayout = new QHBoxLayout(discRow_);
    discLayout->setContentsMargins(0, 0, 0, 0);
    QLabel *discLabel = plainLabel(QStringLiteral("Disc"));
    discPicker_ = new QComboBox;
    discPicker_->setObjectName(QStringLiteral("discPicker"));
    discPicker_->setAccessibleName(QStringLiteral("Disc"));
    discLabel->setBuddy(discPicker_);
    discLayout->addWidget(discLabel);
    discLayout->addWidget(discPicker_);
    discLayout->addStretch(1);
    layout->addWidget(discRow_);

    reviewContent_ = new QStackedWidget;
    auto *chooseDisc = new EmptyStateView;
    // The content is set once here because it does not depend on state, unlike that of the search
    // page's empty state.
    chooseDisc->setContent("opticaldisc", QStringLiteral("Choose a Disc"),
                           QStringLiteral("More than one CD in this edition has the same number of tracks."));
    chooseDiscState_ = chooseDisc;
    chooseDiscState_->setObjectName(QStringLiteral("chooseDiscState"));
    trackList_ = rowList(QStringLiteral("Edition track list"), false, 4, 3);
    trackList_->setObjectName(QStringLiteral("trackList"));
    // The track list is there to be read; what gets used is the whole edition, so its rows cannot
    // be selected.
    trackList_->setSelectionMode(QAbstractItemView::NoSelection);
    reviewContent_->addWidget(chooseDiscState_);
    reviewContent_->addWidget(trackList_);
    layout->addWidget(reviewContent_, 1);

    connect(backButton_, &QPushButton::clicked, model_, &CDAlbumSearch::showSearchResults);
    // Entry 0 is the prompt "Choose a disc", so the entries are one ahead of the editions: entry 2
    // selects edition 1. Entry 0 and the -1 of an empty picker both mean no choice.
    connect(discPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (syncing_)
            return;
        model_->setSelectedDisc(index >= 1 ? std::optional<int>(index - 1) : std::nullopt);
    });
    return page;
}

// Passes the user's choice of row to the model. Changes made by sync are ignored, since clearing
// the list for new results would otherwise wipe the model's selection.
void CDAlbumSearchSheet::selectionChangedInList() {
    if (syncing_)
        return;
    // The list allows a single selected row, so the first one is the whole selection.
    const QList<QListWidgetItem *> selected = resultsList_->selectedItems();
    if (selected.isEmpty())
        model_->setSelection(std::nullopt);
    else
        model_->setSelection(QUuid::fromString(selected.first()->data(idRole).toString()));
}

// Brings every widget in line with the model, whatever changed, so no caller has to say which part
// is out of date.
void CDAlbumSearchSheet::sync() {
    // Must stay set until the last widget is updated. An early return added in between would leave
    // it set, and from then on choices in the list and the picker would be ignored.
    syncing_ = true;
    const CDAlbumSearch &m = *model_;
    const bool review = m.showsReviewPage();
    const bool working = m.activity().has_value();

    pages_->setCurrentWidget(review ? reviewPage_ : searchPage_);

    // Search page.
    if (artistField_->text() != m.artist())
        artistField_->setText(m.artist());
    // setText moves the cursor to the end, so both fields are written just when they differ from
    // the model. While the user types in the middle of a word the texts already agree and the
    // cursor stays put.
    if (albumField_->text() != m.album())
        albumField_->setText(m.album());
    searchButton_->setEnabled(m.canSearch());
    // Runs before the page is chosen below, so the list has its new rows by the time it is shown.
    syncResults();
    auto *empty = static_cast<EmptyStateView *>(emptyState_);
    // No results means not searched yet or still searching, and shows the disc's track count as a
    // hint. An empty list means the search found nothing. The two need different words, which is
    // why the optional is tested before its size.
    if (!m.results()) {
        empty->setContent("opticaldisc", QStringLiteral("Find a CD Edition"), m.trackCountDescription());
        searchContent_->setCurrentWidget(emptyState_);
    } else if (m.results()->empty()) {
        empty->setContent("magnifyingglass", QStringLiteral("No Matching Releases"),
                          QStringLiteral("Check the spelling or try a shorter title."));
        searchContent_->setCurrentWidget(emptyState_);
    } else {
        searchContent_->setCurrentWidget(resultsList_);
    }
    // Rows cannot be picked while work runs, so the user cannot move the selection away from the
    // release being loaded.
    resultsList_->setEnabled(!working);

    // Review page.
    const std::optional<AudioCDMetadata::SearchResult> selected = m.selectedResult();
    // The heading of the review page comes from the selected search row, not from the loaded
    // edition, so it is there before a disc is chosen.
    resultHeader_->setVisible(selected.has_value());
    resultTitle_->setText(selected ? selected->title : QString());
    resultArtist_->setText(selected ? selected->artist : QString());
    syncTracks();

    // Issue line and footer.
    issueRow_->setVisible(m.issue().has_value());
    issueText_->setText(m.issue().value_or(QString()));
    // An activity is set exactly while work runs, so it decides both the visibility of the spinner
    // and its text.
    spinner_->setVisible(working);
    activityText_->setVisible(working);
    activityText_->setText(m.activity().value_or(QString()));
    spinner_->setAccessibleName(m.activity().value_or(QString()));
    reviewButton_->setVisible(!review);
    reviewButton_->setEnabled(m.canReview());
    useButton_->setVisible(review);
    // With several discs there is no edition until one is picked, so the button stays disabled
    // until then.
    useButton_->setEnabled(m.edition().has_value());
    // Return presses the default button, so the default moves with the page: Search on the first,
    // Use This Edition on the second.
    searchButton_->setDefault(!review);
    useButton_->setDefault(review);
    syncing_ = false;
}

// Refills the rows when the results were replaced, then matches the selected row to the model in
// any case, as the selection can change without new results.
void CDAlbumSearchSheet::syncResults() {
    const CDAlbumSearch &m = *model_;
    if (shownResultsRevision_ != m.resultsRevision()) {
        // The revision is noted so that later refreshes with the same results skip the rebuild,
        // which would lose the scroll position and build each row anew.
        shownResultsRevision_ = m.resultsRevision();
        resultsList_->clear();
        if (m.results()) {
            for (const AudioCDMetadata::SearchResult &result : *m.results()) {
                auto *item = new QListWidgetItem(result.title);
                const QString caption = CDAlbumSearch::caption(result);
                item->setData(secondLineRole, caption);
                item->setData(idRole, result.id.toString(QUuid::WithoutBraces));
                // A screen reader would otherwise get the title alone, since the second line lives
                // in a role known just to the delegate. A title with a caption reads as "Title,
                // Artist · 1999".
                item->setData(Qt::AccessibleTextRole,
                              caption.isEmpty() ? result.title : result.title + QStringLiteral(", ") + caption);
                resultsList_->addItem(item);
            }
        }
    }
    // Without a selection this is empty, and the loop then matches no row.
    const QString wanted = m.selection() ? m.selection()->toString(QUuid::WithoutBraces) : QString();
    QListWidgetItem *current = nullptr;
    for (int i = 0; i < resultsList_->count(); ++i)
        if (!wanted.isEmpty() && resultsList_->item(i)->data(idRole).toString() == wanted)
            current = resultsList_->item(i);
    if (current) {
        // A row that is already selected is left alone, so a refresh does not disturb the current
        // row or the scroll position.
        if (!current->isSelected()) {
            resultsList_->setCurrentItem(current);
            current->setSelected(true);
        }
    } else {
        // Reached without a selection or when its ID is not among the rows. The signal this raises
        // is swallowed by syncing_.
        resultsList_->clearSelection();
    }
}

// Updates the disc picker and the track list separately: the picker's entries depend on the loaded
// release, the tracks also on the disc chosen from it.
void CDAlbumSearchSheet::syncTracks() {
    const CDAlbumSearch &m = *model_;
    if (shownEditionsRevision_ != m.editionsRevision()) {
        shownEditionsRevision_ = m.editionsRevision();
        // With a single edition discChoices is empty, so the picker stays empty and its row
        // hidden.
        discPicker_->clear();
        discPicker_->addItems(m.discChoices());
    }
    discRow_->setVisible(m.editions().size() >= 2);
    // The reverse of the step in the picker's slot: edition 1 is entry 2, and no choice is entry
    // 0, the prompt. An empty picker has no entry to set.
    if (discPicker_->count() > 0)
        discPicker_->setCurrentIndex(m.selectedDisc() ? *m.selectedDisc() + 1 : 0);

    const std::optional<AudioCDMetadata> edition = m.edition();
    reviewContent_->setCurrentWidget(edition ? static_cast<QWidget *>(trackList_) : chooseDiscState_);
    // Names the tracks on display by revision and disc. Picking the second disc changes (4, 0) to
    // (4, 1), and loading another release changes the first number even if disc 0 is chosen again;
    // either value alone would miss one of these cases. Without an edition it stays unset.
    std::optional<std::pair<int, int>> shown;
    if (edition)
        shown = std::make_pair(m.editionsRevision(), *m.selectedDisc());
    if (shown == shownTracks_)
        return;
    shownTracks_ = shown;
    // Cleared before the test for an edition, so no tracks of an earlier choice stay behind when
    // nothing is chosen.
    trackList_->clear();
    if (!edition)
        return;
    for (const AudioCDMetadata::Track &track : edition->tracks) {
        auto *item = new QListWidgetItem(track.title);
        // An artist equal to the edition's is left empty, which makes the row a single line and
        // keeps the name out of the accessible text.
        const QString artist = CDAlbumSearch::showsTrackArtist(*edition, track) ? track.artist : QString();
        item->setData(secondLineRole, artist);
        item->setData(numberRole, track.position);
        // Number, title and artist are joined for screen readers, as the delegate draws the number
        // and artist from its own roles. Track 3 with a differing artist reads as "3, Title,
        // Artist".
        item->setData(Qt::AccessibleTextRole, QString::number(track.position) + QStringLiteral(", ") + track.title +
                                                  (artist.isEmpty() ? QString() : QStringLiteral(", ") + artist));
        trackList_->addItem(item);
    }
}

} // namespace tavro
