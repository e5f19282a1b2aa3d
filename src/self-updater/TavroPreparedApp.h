#pragma once
// A downloaded update that passed every check and is ready to be swapped in.
#include <QString>

namespace tavro {

struct TavroPreparedApp {
    // The update's own temporary folder ("tavro-apps-<UUID>" in the temporary folder, holding
    // "release.zip" and "unpacked"); removing it removes everything of this update.
    QString directory;
    // The verified application folder inside directory/unpacked.
    QString app;
    // The bundle identifier and version the update was verified against.
    QString bundleID;
    QString version;

    bool operator==(const TavroPreparedApp &) const = default;
};

} // namespace tavro
