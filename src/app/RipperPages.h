#pragma once
// Puts the rip page, the rip controls and the history page into a main window and links them to
// the window's own state (duplicate-rip dialog, edition search, selected rip).
#include <QString>

#include <functional>

namespace tavro {

class RipLibrary;
class RipperWindow;

void installPages(RipperWindow &window, RipLibrary &library,
                  std::function<void(QString folder)> revealFolder = {});

} // namespace tavro
