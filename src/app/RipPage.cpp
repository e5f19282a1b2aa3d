/*
 * Presents the library's selected disc as an editable form, or a page for a running scan or for no
 * disc. The library holds the state: an edit goes straight to one of its setters, and refresh
 * copies its values back into the widgets, both at the end of construction and on later changes.
 * So that this copying does not start another round, refresh blocks signals or relies on ones that
 * only the user's actions emit. The form is built once, except for the cover tile, which is
 * replaced with the artwork, and the track rows, which are rebuilt only when the track numbers
 * change, so typing does not destroy the field in use.
 */
#include "app/RipPage.h"

#include "app/BusyBar.h"
#include "app/PageKit.h"
#include "app/RipperWindow.h"
#include "common/Text.h"

#include <QAction>
#include <QComboBox>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tavro {

namespace {

// A display value, the total in "Attempt 2 of 3". The library runs the lookups, so changing this
// number changes only the text.
constexpr int kLookupAttempts = 3;
constexpr int kCoverSize = 100;

// A range of 0 to 0 puts a progress bar into its busy state, without a percentage. The size is the
// height and the width is three times that: spinner(12) is 36 by 12 pixels.
QProgressBar *spinner(int size) {
    auto *bar = new BusyBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(size * 3, size);
    return bar;
}

// Calling setText with an equal text would still move the cursor to the end and drop the selection
// and the undo history. Text the user has just typed comes back through refresh, so it must be
// left alone here.
void setTextIfChanged(QLineEdit *edit, const QString &text) {
    if (edit->text() != text) {
        const QSignalBlocker blocker(edit);
        edit->setText(text);
        // A text that does not fit shows its beginning, unless the user is typing in it.
        if (!edit->hasFocus())
            edit->setCursorPosition(0);
    }
}

// Once left, a field that does not fit shows the beginning of its text again, also when it was only
// tabbed through (tabbing in selects the whole text, which scrolls it to its end).
class BeginningOnLeave : public QObject {
public:
    using QObject::QObject;

protected:
    // The cast relies on the filter being installed on line edits only, as
    // showBeginningAfterEditing does.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::FocusOut) {
            auto *edit = static_cast<QLineEdit *>(watched);
            const auto reason = static_cast<QFocusEvent *>(event)->reason();
            // A menu or another window taking the focus for a moment leaves the field as it is.
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
                edit->setCursorPosition(0);
        }
        // False passes the event on, so the field still does its own focus handling.
        return false;
    }
};

// The field is the filter's parent, so both are deleted together.
void showBeginningAfterEditing(QLineEdit *edit) { edit->installEventFilter(new BeginningOnLeave(edit)); }

// A titled control: the title is its accessible name and a small label in front of it.
QWidget *titled(const QString &title, QWidget *control) {
    // The returned box becomes the parent of label and control, so hiding it hides both, as
    // refresh does with the edition row.
    control->setAccessibleName(title);
    auto *box = new QWidget;
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(pages::plainLabel(title));
    row->addWidget(control, 1);
    return box;
}

} // namespace

// Builds the three states, then subscribes, then refreshes. refresh reaches into the widgets of
// the disc layout, so it must not run before they exist. The library is kept by reference and must
// outlive the page.
RipPage::RipPage(RipLibrary &library, QWidget *parent) : QWidget(parent), library_(library) {
    pages::setPlaceholderColours(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    states_ = new QStackedWidget;
    layout->addWidget(states_);

    buildDiscLayout();
    states_->addWidget(discLayout_);

    scanningState_ = new QWidget;
    scanningState_->setObjectName(QStringLiteral("scanning"));
    {
        auto *stack = new QVBoxLayout(scanningState_);
        stack->addStretch(1);
        stack->addWidget(spinner(12), 0, Qt::AlignHCenter);
        stack->addWidget(pages::plainLabel(QStringLiteral("Looking for audio CDs…")), 0, Qt::AlignHCenter);
        stack->addStretch(1);
    }
    states_->addWidget(scanningState_);

    noDiscState_ = new QWidget;
    noDiscState_->setObjectName(QStringLiteral("insertDisc"));
    {
        auto *stack = new QVBoxLayout(noDiscState_);
        stack->addStretch(1);
        stack->addWidget(pages::symbolLabel(QStringLiteral("opticaldisc"), 40), 0, Qt::AlignHCenter);
        auto *title = pages::plainLabel(QStringLiteral("Insert an Audio CD"));
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
        stack->addWidget(title, 0, Qt::AlignHCenter);
        auto *description =
            pages::plainLabel(QStringLiteral("Connect a CD drive and insert a disc to rip it to verified FLAC."));
        pages::setSecondary(description);
        stack->addWidget(description, 0, Qt::AlignHCenter);
        auto *refreshButton = new QPushButton(QStringLiteral("Refresh Drives"));
        refreshButton->setObjectName(QStringLiteral("refreshDrives"));
        connect(refreshButton, &QPushButton::clicked, this, [this] {
            // An independent task; the library outlives its tasks.
            RipLibrary *library = &library_;
            // Only the library is captured, so the task does not depend on a page that may be gone
            // before it ends.
            TaskHandle<>::start([library](CancellationToken) { return library->refresh(); });
        });
        stack->addWidget(refreshButton, 0, Qt::AlignHCenter);
        stack->addStretch(1);
    }
    states_->addWidget(noDiscState_);

    // The slot is named by a string, so after a rename of refresh this would still compile and
    // fail only at run time.
    pages::onAnyChange(library_, this, SLOT(refresh()));
    refresh();
}

// Creates the form and its connections but fills in no disc data; that is left to refresh. The
// handlers pass input to the library and touch no other widget, so what is shown follows from the
// library's state.
void RipPage::buildDiscLayout() {
    discLayout_ = new QWidget;
    discLayout_->setObjectName(QStringLiteral("disc"));
    auto *page = new QVBoxLayout(discLayout_);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("header"));
    auto *head = new QVBoxLayout(header_);
    head->setContentsMargins(16, 16, 16, 16);
    head->setSpacing(10);

    // Disc row.
    auto *discRow = new QHBoxLayout;
    discPicker_ = new pages::ElidedComboBox;
    discPicker_->setObjectName(QStringLiteral("discPicker"));
    // activated reports the user's choices only, so the index that refresh sets does not come back
    // as a selection. The index is checked against the library's present discs, which may be fewer
    // than when the picker was filled.
    connect(discPicker_, &QComboBox::activated, this, [this](int index) {
        const auto &discs = library_.discs();
        if (index >= 0 && size_t(index) < discs.size())
            library_.select(discs[size_t(index)].id);
    });
    discRow->addWidget(titled(QStringLiteral("CD"), discPicker_));
    alreadyRipped_ = pages::symbolTextLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Already Ripped"));
    alreadyRipped_->setObjectName(QStringLiteral("alreadyRipped"));
    pages::setGreen(alreadyRipped_);
    discRow->addWidget(alreadyRipped_);
    discRow->addStretch(1);
    head->addLayout(discRow);

    // Cover and fields.
    auto *coverRow = new QHBoxLayout;
    coverRow->setSpacing(16);
    coverRow->setAlignment(Qt::AlignTop);
    auto *coverColumn = new QVBoxLayout;
    coverColumn->setSpacing(5);
    // Keeps the cover's place in the layout while refresh deletes the tile inside it and builds
    // another.
    coverHolder_ = new QWidget;
    coverHolder_->setFixedSize(kCoverSize, kCoverSize);
    coverColumn->addWidget(coverHolder_, 0, Qt::AlignHCenter);
    coverMenuButton_ = new QToolButton;
    coverMenuButton_->setObjectName(QStringLiteral("coverMenu"));
    coverMenuButton_->setText(QStringLiteral("Cover"));
    coverMenuButton_->setAutoRaise(true);
    // A click opens the menu at once; the button has no action of its own.
    coverMenuButton_->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(coverMenuButton_);
    auto *choose = menu->addAction(QStringLiteral("Choose Cover…"));
    connect(choose, &QAction::triggered, this, [this] { library_.chooseArtwork(); });
    removeCover_ = menu->addAction(QStringLiteral("Remove Cover"));
    connect(removeCover_, &QAction::triggered, this, [this] { library_.replaceArtwork(std::nullopt); });
    coverMenuButton_->setMenu(menu);
    coverColumn->addWidget(coverMenuButton_, 0, Qt::AlignHCenter);
    coverColumn->addStretch(1);
    coverRow->addLayout(coverColumn);

    auto *fields = new QVBoxLayout;
    fields->setSpacing(8);
    album_ = new QLineEdit;
    album_->setObjectName(QStringLiteral("album"));
    album_->setPlaceholderText(QStringLiteral("Album title"));
    // textEdited is emitted for typing but not for setText, so filling the field from the library
    // does not write back to it.
    connect(album_, &QLineEdit::textEdited, this, [this](const QString &text) { library_.setAlbum(text); });
    showBeginningAfterEditing(album_);
    fields->addWidget(titled(QStringLiteral("Album"), album_));
    artist_ = new QLineEdit;
    artist_->setObjectName(QStringLiteral("artist"));
    artist_->setPlaceholderText(QStringLiteral("Album artist"));
    connect(artist_, &QLineEdit::textEdited, this, [this](const QString &text) { library_.setArtist(text); });
    showBeginningAfterEditing(artist_);
    fields->addWidget(titled(QStringLiteral("Album Artist"), artist_));

    auto *lookupRow = new QHBoxLayout;
    discNumber_ = new QSpinBox;
    discNumber_->setObjectName(QStringLiteral("discNumber"));
    // A spin box starts at 0, so this range moves it to 1. The connection is made afterwards,
    // which keeps that first change from reaching the library as an edit.
    discNumber_->setRange(1, 99);
    discNumber_->setPrefix(QStringLiteral("Disc "));
    // Unlike textEdited, valueChanged is also emitted when code sets the value; refresh therefore
    // blocks the signals of this box while it does so.
    connect(discNumber_, &QSpinBox::valueChanged, this, [this](int value) { library_.setDiscNumber(value); });
    lookupRow->addWidget(discNumber_);
    lookupRow->addStretch(1);
    attemptRow_ = new QWidget;
    attemptRow_->setObjectName(QStringLiteral("lookupAttempt"));
    {
        auto *row = new QHBoxLayout(attemptRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        row->addWidget(spinner(8));
        attemptText_ = pages::plainLabel(QString());
        attemptText_->setObjectName(QStringLiteral("attemptText"));
        pages::setSecondary(attemptText_);
        row->addWidget(attemptText_);
    }
    lookupRow->addWidget(attemptRow_);
    lookupButton_ = new QPushButton(QStringLiteral("Look Up CD Details…"));
    lookupButton_->setObjectName(QStringLiteral("lookup"));
    connect(lookupButton_, &QPushButton::clicked, this, [this] { library_.lookup(); });
    lookupRow->addWidget(lookupButton_);
    // Qt takes a single "&" in a button's text as a shortcut mark and does not draw it, so the
    // text goes through literalMnemonicText.
    searchButton_ = new QPushButton(Text::literalMnemonicText(QStringLiteral("Search by Artist & Album…")));
    searchButton_->setObjectName(QStringLiteral("searchAlbum"));
    connect(searchButton_, &QPushButton::clicked, this, [this] {
        if (library_.disc())
            emit searchRequested(*library_.disc());
    });
    lookupRow->addWidget(searchButton_);
    coverSpinner_ = spinner(8);
    coverSpinner_->setObjectName(QStringLiteral("coverSpinner"));
    coverSpinner_->setAccessibleName(QStringLiteral("Loading cover artwork"));
    lookupRow->addWidget(coverSpinner_);
    fields->addLayout(lookupRow);

    editionPicker_ = new pages::ElidedComboBox;
    editionPicker_->setObjectName(QStringLiteral("editionPicker"));
    // Row 0 is "Enter details manually", so each edition sits one row below its index: row 3 is
    // editions[2]. Row 0 and a row past the end both apply no edition.
    connect(editionPicker_, &QComboBox::activated, this, [this](int index) {
        const auto &editions = library_.editions();
        if (index <= 0 || size_t(index - 1) >= editions.size())
            library_.applyEdition(std::nullopt);
        else
            library_.applyEdition(editions[size_t(index - 1)].releaseID);
    });
    editionRow_ = titled(QStringLiteral("Edition"), editionPicker_);
    fields->addWidget(editionRow_);
    coverRow->addLayout(fields, 1);
    head->addLayout(coverRow);

    unavailableWarning_ = pages::symbolTextLabel(
        QStringLiteral("exclamationmark.triangle"),
        QStringLiteral("Some audio tracks are unavailable. Reinsert the CD before ripping."));
    unavailableWarning_->setObjectName(QStringLiteral("unavailableWarning"));
    pages::setOrange(unavailableWarning_);
    head->addWidget(unavailableWarning_);
    page->addWidget(header_);

    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    page->addWidget(divider);

    auto *scroll = new QScrollArea;
    // The list follows the viewport's width, which lets the title and artist fields grow with the
    // window.
    scroll->setWidgetResizable(true);
    // Tab goes from field to field (the area scrolls to each); the area itself is no stop.
    scroll->setFocusPolicy(Qt::NoFocus);
    trackList_ = new QWidget;
    trackList_->setObjectName(QStringLiteral("tracks"));
    trackRows_ = new QVBoxLayout(trackList_);
    // Keeps a few tracks together at the top instead of spreading them over the height.
    trackRows_->setAlignment(Qt::AlignTop);
    scroll->setWidget(trackList_);
    page->addWidget(scroll, 1);
}

// Joins the parts that exist with " · " and skips missing or empty ones, so no separator is
// doubled: a title "A" with only the country "DE" gives "A · DE". "Best match" marks the release
// ID of the first edition, and only when there are at least two to choose from. The index must be
// within the editions.
QString RipPage::editionText(const RipLibrary::Editions &editions, size_t index) {
    const AudioCDMetadata &edition = editions[index];
    const std::vector<std::optional<QString>> parts{
        edition.title,
        edition.artist,
        edition.editionDate,
        edition.country,
        edition.catalogNumbers.isEmpty() ? std::nullopt : std::optional<QString>(edition.catalogNumbers.first()),
        editions.size() >= 2 && edition.releaseID == editions.front().releaseID
            ? std::optional<QString>(QStringLiteral("Best match"))
            : std::nullopt,
    };
    QStringList shown;
    for (const auto &part : parts)
        if (part && !part->isEmpty())
            shown << *part;
    return shown.join(QStringLiteral(" · "));
}

// Rounds before splitting, so 239.7 seconds give "4:00" and never "3:60". Minutes are not turned
// into hours: 3725 seconds give "62:05". Zero, negative, infinite and NaN durations give "0:00".
QString RipPage::durationText(double seconds) {
    const qint64 whole = std::isfinite(seconds) && seconds > 0 ? qint64(std::llround(seconds)) : 0;
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// Can run any number of times, since it reads everything from the library and keeps no progress of
// its own. Without a disc it only switches the state; the hidden form keeps its old values until
// the next disc overwrites them.
void RipPage::refresh() {
    const auto &disc = library_.disc();
    // A selected disc wins over a running scan, so scanning again does not take the form away.
    states_->setCurrentWidget(disc ? discLayout_ : library_.scanning() ? scanningState_ : noDiscState_);
    if (!disc)
        return;

    const bool busy = library_.busy();
    // Disabling the two containers disables every field in them, so nothing can be edited there
    // while the library is busy.
    header_->setEnabled(!busy);
    trackList_->setEnabled(!busy);

    {
        const QSignalBlocker blocker(discPicker_);
        const auto &discs = library_.discs();
        QStringList titles;
        for (const AudioCDDisc &d : discs)
            titles << d.title;
        QStringList shown;
        for (int i = 0; i < discPicker_->count(); ++i)
            shown << discPicker_->itemText(i);
        // An unchanged picker is not emptied and refilled at every library change. Comparing
        // titles is enough, because the handler looks the disc up by index in the library's own
        // list.
        if (titles != shown) {
            discPicker_->clear();
            discPicker_->addItems(titles);
        }
        int current = -1;
        for (size_t i = 0; i < discs.size(); ++i)
            if (discs[i].id == disc->id)
                current = int(i);
        // Set even after a refill, since adding items to an empty combo box makes the first one
        // current. A disc missing from the list gives -1, which shows no choice.
        discPicker_->setCurrentIndex(current);
    }

    const auto previous = library_.previousRip();
    alreadyRipped_->setVisible(previous.has_value());
    alreadyRipped_->setToolTip(previous ? previous->title : QString());

    const auto &artwork = library_.artwork();
    // coverLoaded_ forces the first build. Without it, a disc with no artwork would equal the
    // still empty coverShown_, and no tile would be made.
    if (!coverLoaded_ || artwork != coverShown_) {
        // The tile loads its file when built; a new cover builds a new tile.
        delete cover_;
        cover_ = RipperWindow::cover(artwork, kCoverSize, coverHolder_);
        cover_->setObjectName(QStringLiteral("cover"));
        // A child created after its parent has become visible stays hidden until it is shown
        // explicitly.
        cover_->show();
        coverShown_ = artwork;
        coverLoaded_ = true;
    }
    removeCover_->setVisible(artwork.has_value());

    setTextIfChanged(album_, library_.album());
    setTextIfChanged(artist_, library_.artist());
    if (discNumber_->value() != library_.discNumber()) {
        const QSignalBlocker blocker(discNumber_);
        discNumber_->setValue(library_.discNumber());
    }

    const auto &attempt = library_.lookupAttempt();
    // While a lookup runs, this row takes the place of the lookup and search buttons, and the
    // cover spinner is hidden so that only one spinner is seen.
    attemptRow_->setVisible(attempt.has_value());
    if (attempt)
        attemptText_->setText(
            QStringLiteral("Looking up CD details… Attempt %1 of %2").arg(*attempt).arg(kLookupAttempts));
    lookupButton_->setVisible(!attempt);
    // A disc without a MusicBrainz ID keeps the button visible but disabled.
    lookupButton_->setEnabled(disc->musicBrainzID.has_value());
    searchButton_->setVisible(!attempt && library_.canSearchAlbum());
    coverSpinner_->setVisible(!attempt && library_.loadingArtwork());

    const auto &editions = library_.editions();
    editionRow_->setVisible(!editions.empty());
    {
        const QSignalBlocker blocker(editionPicker_);
        QStringList rows{QStringLiteral("Enter details manually")};
        for (size_t i = 0; i < editions.size(); ++i)
            rows << editionText(editions, i);
        QStringList shown;
        for (int i = 0; i < editionPicker_->count(); ++i)
            shown << editionPicker_->itemText(i);
        if (rows != shown) {
            editionPicker_->clear();
            editionPicker_->addItems(rows);
        }
        // Row 0 stands for no chosen edition. An ID found at editions[2] gives row 3, and an ID
        // that is not in the list gives -1, so the picker does not claim manual entry.
        int current = 0;
        if (const auto &id = library_.editionID()) {
            current = -1;
            for (size_t i = 0; i < editions.size(); ++i)
                if (editions[i].releaseID == *id)
                    current = int(i) + 1;
        }
        editionPicker_->setCurrentIndex(current);
    }

    unavailableWarning_->setVisible(!disc->allAudioTracksAvailable);
    refreshTracks();
}

// Works in two steps: the rows are first made to match the track numbers, then the texts are
// written into them. A change of titles, artists or durations alone goes through the second step
// only and keeps the rows and their focus.
void RipPage::refreshTracks() {
    const auto &tracks = library_.tracks();
    std::vector<int> numbers;
    for (const LocalTrack &track : tracks)
        numbers.push_back(track.trackNumber);
    if (numbers != shownTrackNumbers_) {
        // takeAt releases the item but deletes neither it nor its widget, so both are deleted
        // here. It returns null once the layout is empty, which ends the loop.
        while (QLayoutItem *item = trackRows_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // Rows made after the page joined its window would come last in the window's Tab order,
        // after "Rip CD"; they follow the header instead.
        QWidget *previous = editionPicker_;
        for (const LocalTrack &track : tracks) {
            const int number = track.trackNumber;
            auto *row = new QWidget;
            row->setObjectName(QStringLiteral("track%1").arg(number));
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 4, 0, 4);
            line->setSpacing(12);
            auto *numberLabel = pages::plainLabel(QLocale().toString(number));
            numberLabel->setObjectName(QStringLiteral("number"));
            numberLabel->setFixedWidth(27);
            numberLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            pages::setSecondary(numberLabel);
            line->addWidget(numberLabel);
            auto *title = new QLineEdit;
            // The loop at the end finds the fields by the names "title", "artist" and "duration".
            // A name changed here must be changed there too, or findChild returns null.
            title->setObjectName(QStringLiteral("title"));
            title->setAccessibleName(QStringLiteral("Track %1 title").arg(number));
            // The number is captured rather than a reference to the track, because setTracks
            // replaces the list. It stays right for the row's whole life, as changed numbers bring
            // new rows.
            connect(title, &QLineEdit::textEdited, this,
                    [this, number](const QString &text) { editTrack(number, false, text); });
            showBeginningAfterEditing(title);
            line->addWidget(title, 2);
            auto *artist = new QLineEdit;
            artist->setObjectName(QStringLiteral("artist"));
            artist->setAccessibleName(QStringLiteral("Track %1 artist").arg(number));
            artist->setPlaceholderText(QStringLiteral("Use album artist"));
            artist->setMinimumWidth(130);
            artist->setMaximumWidth(220);
            // It grows with the window too, half as fast as the title, up to its largest width.
            artist->setSizePolicy(QSizePolicy::Preferred, artist->sizePolicy().verticalPolicy());
            connect(artist, &QLineEdit::textEdited, this,
                    [this, number](const QString &text) { editTrack(number, true, text); });
            showBeginningAfterEditing(artist);
            line->addWidget(artist, 1);
            auto *duration = pages::plainLabel(QString());
            duration->setObjectName(QStringLiteral("duration"));
            duration->setFixedWidth(47);
            duration->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            pages::setSecondary(duration);
            line->addWidget(duration);
            trackRows_->addWidget(row);
            // Chains the fields as edition picker, title 1, artist 1, title 2 and so on.
            // setTabOrder needs both widgets in the same window, so the row is added to the list
            // first.
            QWidget::setTabOrder(previous, title);
            QWidget::setTabOrder(title, artist);
            previous = artist;
        }
        shownTrackNumbers_ = numbers;
    }
    // Row i shows tracks[i]: the numbers were compared in order, and the layout holds nothing but
    // rows.
    for (int i = 0; i < int(tracks.size()); ++i) {
        QWidget *row = trackRows_->itemAt(i)->widget();
        setTextIfChanged(row->findChild<QLineEdit *>(QStringLiteral("title")), tracks[size_t(i)].title);
        setTextIfChanged(row->findChild<QLineEdit *>(QStringLiteral("artist")), tracks[size_t(i)].artist);
        row->findChild<QLabel *>(QStringLiteral("duration"))->setText(durationText(tracks[size_t(i)].duration));
    }
}

// Changes the artist or title of the first track with this number in a copy, then hands the whole
// list to the library. With an unknown number the list goes back unchanged. The track numbers stay
// as they were, so the refresh that follows keeps the rows, and a field that already holds the
// library's text keeps its cursor.
void RipPage::editTrack(int number, bool artist, const QString &text) {
    RipLibrary::Tracks tracks = library_.tracks();
    for (LocalTrack &track : tracks) {
        if (track.trackNumber == number) {
            (artist ? track.artist : track.title) = text;
            break;
        }
    }
    library_.setTracks(std::move(tracks));
}

} // namespace tavro
