/*
 * Creates the pages without a parent and hands them to the window, whose setters reparent them and
 * so take ownership. Page signals then drive the window's search, duplicate question and
 * selection.
 */
#include "app/RipperPages.h"

#include "app/RipControls.h"
#include "app/RipHistoryPage.h"
#include "app/RipPage.h"
#include "app/RipperWindow.h"

namespace tavro {

void installPages(RipperWindow &window, RipLibrary &library, std::function<void(QString folder)> revealFolder) {
    auto *ripPage = new RipPage(library);
    QObject::connect(ripPage, &RipPage::searchRequested, &window,
                     [&window](const AudioCDDisc &disc) { window.setSearchingDisc(disc); });
    window.setRipPage(ripPage);

    auto *controls = new RipControls(library);
    QObject::connect(controls, &RipControls::duplicateRipRequested, &window,
                     [&window] { window.setConfirmDuplicate(true); });
    window.setRipControls(controls);

    auto *history = new RipHistoryPage(library);
    if (revealFolder)
        history->setRevealFolder([revealFolder](const QString &folder) { revealFolder(folder); });
    // Copied from the window before the signal is connected, so restoring the selection does not
    // echo back. After that, changes flow from the page to the window.
    history->setSelectedRip(window.selectedRip());
    QObject::connect(history, &RipHistoryPage::selectedRipChanged, &window,
                     [&window, history] { window.setSelectedRip(history->selectedRip()); });
    window.setHistoryPage(history);
}

} // namespace tavro
