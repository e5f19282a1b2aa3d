/*
 * Ties a mounted volume to a recognised drive and the medium in it, and later tells whether that
 * medium is still there. Identification goes from mount to device name, medium, model and finally
 * table of contents, giving up at the first of these that fails except the last. The presence
 * check compares the stored medium number first and turns to the stored table only when the number
 * differs.
 */
#include "model/AudioCDDrive.h"

#include "common/Text.h"
#include "platform/CDSameDisc.h"
#include "platform/MountTable.h"
#include "platform/OpticalDrive.h"

#include <QHash>

namespace tavro {

namespace {

// Spaces and tabs only: a drive's padded inquiry strings, never line breaks.
QString trimSpacesAndTabs(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [&](qsizetype i) { return text.at(i) == QLatin1Char(' ') || text.at(i) == QLatin1Char('\t'); };
    while (begin < end && blank(begin))
        ++begin;
    while (end > begin && blank(end - 1))
        --end;
    // Text made up of blanks alone leaves begin equal to end, which gives an empty string.
    return text.mid(begin, end - begin);
}

bool isWholeDiscName(const QString &name) {
    return platform::OpticalDrive::wholeDiscName(platform::OpticalDrive::devicePath(name)).has_value();
}

// The table of contents of the disc in drive `name` while its medium identity is `medium`.
std::optional<CDTableOfContents> tableOfContentsOf(const QString &name, quint64 medium) {
    int error = 0;
    const auto transport = openCDTransport(platform::OpticalDrive::devicePath(name), error);
    CDTableOfContents toc;
    if (!transport || transport->readTableOfContents(toc) != 0)
        return std::nullopt;
    // The disc may be swapped between the caller's probe and the table read. Probing again and
    // comparing the number keeps one disc's table from being stored under another's identity.
    const auto after = platform::OpticalDrive::probe(name);
    if (!after || after->diskSequence != medium)
        return std::nullopt;
    return toc;
}

} // namespace

std::optional<AudioCDDrive::Profile> AudioCDDrive::profileFor(const QString &vendor, const QString &product) {
    if (vendor == QLatin1String("ASUS") && product == QLatin1String("SDRW-08U9M-U"))
        return Profile::zenDriveU9M;
    return std::nullopt;
}

QString AudioCDDrive::rawValue(Profile profile) {
    switch (profile) {
    case Profile::zenDriveU9M:
        return QStringLiteral("zenDriveU9M");
    }
    return {};
}

std::optional<AudioCDDrive> AudioCDDrive::identify(const QString &volume) {
    try {
        const auto mount = platform::MountTable::holding(platform::MountTable::read(), volume);
        if (!mount)
            return std::nullopt;
        const auto name = platform::OpticalDrive::wholeDiscName(mount->source);
        if (!name)
            return std::nullopt;
        // A CD medium must be in the drive, and it must have an identity.
        const auto medium = platform::OpticalDrive::probe(*name);
        // The sequence number is optional and is dereferenced below, so its absence has to end the
        // lookup here.
        if (!medium || medium->status != platform::OpticalDeviceAccess::DriveStatus::discOK || !medium->diskSequence)
            return std::nullopt;
        const auto inquiry = platform::OpticalDrive::inquiry(*name);
        if (!inquiry)
            return std::nullopt;
        // The profile comparison is exact, so the padding around the inquiry strings must be
        // removed first. "ASUS    " would otherwise match nothing.
        const auto profile = profileFor(trimSpacesAndTabs(inquiry->vendor), trimSpacesAndTabs(inquiry->product));
        if (!profile)
            return std::nullopt;
        AudioCDDrive drive{*profile, *name, *medium->diskSequence};
        // A failed table read does not reject the drive. It only leaves the presence check with
        // nothing to compare once the medium number changes.
        drive.tableOfContents = tableOfContentsOf(*name, *medium->diskSequence);
        return drive;
    } catch (...) {
        return std::nullopt;
    }
}

bool AudioCDDrive::isPresent() const {
    try {
        // The fields are public and the name is empty by default, so it is checked before any
        // device is opened.
        if (!isWholeDiscName(bsdName))
            return false;
        const auto medium = platform::OpticalDrive::probe(bsdName);
        if (!medium || medium->status != platform::OpticalDeviceAccess::DriveStatus::discOK || !medium->diskSequence)
            return false;
        // An unchanged number settles the matter without reading the disc. If 7 was stored and the
        // drive now reports 8, the table has to decide.
        if (*medium->diskSequence == mediaID)
            return true;
        if (!tableOfContents)
            return false;
        // A reset the kernel saw raised the number too: the disc tells. A disc that cannot be looked
        // at is not vouched for.
        int error = 0;
        const auto transport = openCDTransport(platform::OpticalDrive::devicePath(bsdName), error);
        CDSameDisc::Held held{mediaID, *tableOfContents};
        // Failing to open the device counts as absent, just like a table that does not verify.
        return transport && CDSameDisc::verify(*transport, held) == 0;
    } catch (...) {
        return false;
    }
}

size_t qHash(const AudioCDDrive &drive, size_t seed) noexcept {
    // Hashes the same three fields that equality compares. Adding the table of contents would let
    // equal drives hash differently, for instance when one table could not be read.
    return ::qHashMulti(seed, AudioCDDrive::rawValue(drive.profile), drive.bsdName, drive.mediaID);
}

} // namespace tavro
