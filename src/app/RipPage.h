#pragma once
// The upper part of the "Rip CD" page: the current disc's details (disc picker, "Already Ripped"
// badge, cover, album fields, disc number, lookup and edition choice) and its editable track list;
// a scanning indicator or an "Insert an Audio CD" placeholder when no disc is current.
#include "library/RipLibrary.h"

#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QAction;

namespace tavro {

class RipPage : public QWidget {
    Q_OBJECT
public:
    explicit RipPage(RipLibrary &library, QWidget *parent = nullptr);

    // The text of an edition picker row for editions[index].
    static QString editionText(const RipLibrary::Editions &editions, size_t index);
    // A track length as minutes, a colon and two-digit seconds (4:05).
    static QString durationText(double seconds);

    QStackedWidget *states() const { return states_; }

signals:
    // "Search by Artist & Album…" was pressed: the window opens the edition search for this disc.
    void searchRequested(const tavro::AudioCDDisc &disc);

public slots:
    void refresh();

private:
    void buildDiscLayout();
    void refreshTracks();
    void editTrack(int number, bool artist, const QString &text);

    RipLibrary &library_;
    QStackedWidget *states_ = nullptr;
    QWidget *discLayout_ = nullptr;
    QWidget *scanningState_ = nullptr;
    QWidget *noDiscState_ = nullptr;

    QWidget *header_ = nullptr;
    QComboBox *discPicker_ = nullptr;
    QWidget *alreadyRipped_ = nullptr;
    QWidget *coverHolder_ = nullptr;
    QWidget *cover_ = nullptr;
    std::optional<QString> coverShown_;
    bool coverLoaded_ = false;
    QToolButton *coverMenuButton_ = nullptr;
    QAction *removeCover_ = nullptr;
    QLineEdit *album_ = nullptr;
    QLineEdit *artist_ = nullptr;
    QSpinBox *discNumber_ = nullptr;
    QWidget *attemptRow_ = nullptr;
    QLabel *attemptText_ = nullptr;
    QPushButton *lookupButton_ = nullptr;
    QPushButton *searchButton_ = nullptr;
    QWidget *coverSpinner_ = nullptr;
    QWidget *editionRow_ = nullptr;
    QComboBox *editionPicker_ = nullptr;
    QWidget *unavailableWarning_ = nullptr;

    QWidget *trackList_ = nullptr;
    QVBoxLayout *trackRows_ = nullptr;
    std::vector<int> shownTrackNumbers_;
};

} // namespace tavro
