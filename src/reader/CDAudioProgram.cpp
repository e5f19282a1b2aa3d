/*
 * Decodes the table of contents from property-list bytes and turns it into logical sector ranges
 * once it agrees with the rip's tracks. decode() judges only the presence and type of the keys;
 * the limits on their values are applied afterwards in make(). make() first matches numbers, then
 * converts start blocks to addresses, then compares each range with the track's duration. The
 * first mismatch ends with no result, so a partly filled program is not returned.
 */
#include "reader/CDAudioProgram.h"

#include "common/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tavro {

namespace {

// The node stays the property of its dictionary. A null dictionary, a missing key and a value of
// another type all come out as null, so callers need a single test.
plist_t typed(plist_t dict, const char *key, plist_type type) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    return node && plist_get_node_type(node) == type ? node : nullptr;
}

// Property-list integers are signed 64-bit; libplist hands them out unsigned.
std::optional<qint64> integer(plist_t dict, const char *key) {
    plist_t node = typed(dict, key, PLIST_UINT);
    if (!node)
        return std::nullopt;
    uint64_t raw = 0;
    plist_get_uint_val(node, &raw);
    // A value above the signed range turns negative, as 2^64 - 1 becomes -1, and then fails the
    // lower bounds in make().
    return qint64(raw);
}

std::optional<bool> boolean(plist_t dict, const char *key) {
    plist_t node = typed(dict, key, PLIST_BOOLEAN);
    if (!node)
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// Block 150 of the table is logical sector 0.
constexpr qint64 blockOffset = 150;
constexpr qint64 lowestLeadout = 151;
constexpr qint64 highestLeadout = 450'150;
// One sector is 1/75 second: 44,100 / 75 = 588 stereo frames.
constexpr int framesPerSector = 588;
constexpr double sampleRate = 44'100;

} // namespace

std::optional<CDAudioProgram::TableOfContents> CDAudioProgram::TableOfContents::decode(const QByteArray &bytes) {
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    const PropertyList::Root root = PropertyList::parse(bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return std::nullopt;
    plist_t sessions = typed(root.get(), "Sessions", PLIST_ARRAY);
    if (!sessions)
        return std::nullopt;
    // Only plain values are copied out of the nodes, so the result does not depend on the parsed
    // tree.
    TableOfContents toc;
    for (uint32_t s = 0, sessionCount = plist_array_get_size(sessions); s < sessionCount; ++s) {
        plist_t sessionDict = plist_array_get_item(sessions, s);
        // One malformed session or entry discards the whole table; skipping it would hide a track.
        if (!sessionDict || plist_get_node_type(sessionDict) != PLIST_DICT)
            return std::nullopt;
        const auto leadout = integer(sessionDict, "Leadout Block");
        plist_t entries = typed(sessionDict, "Track Array", PLIST_ARRAY);
        if (!leadout || !entries)
            return std::nullopt;
        Session session{*leadout, {}};
        for (uint32_t t = 0, entryCount = plist_array_get_size(entries); t < entryCount; ++t) {
            plist_t entryDict = plist_array_get_item(entries, t);
            if (!entryDict || plist_get_node_type(entryDict) != PLIST_DICT)
                return std::nullopt;
            const auto number = integer(entryDict, "Point");
            const auto start = integer(entryDict, "Start Block");
            const auto isData = boolean(entryDict, "Data");
            if (!number || !start || !isData)
                return std::nullopt;
            session.tracks.push_back({*number, *start, *isData});
        }
        toc.sessions.push_back(std::move(session));
    }
    return toc;
}

std::optional<CDAudioProgram> CDAudioProgram::make(const QByteArray &tableOfContents, const std::vector<LocalTrack> &tracks) {
    const auto toc = TableOfContents::decode(tableOfContents);
    if (!toc || toc->sessions.size() != 1)
        return std::nullopt;
    const TableOfContents::Session &session = toc->sessions.front();
    std::vector<TableOfContents::Entry> entries = session.tracks;
    if (entries.empty() || entries.size() > 99 || session.leadout < lowestLeadout || session.leadout > highestLeadout)
        return std::nullopt;
    // The comparison below goes by position, so the entries must be in number order first. A
    // duplicate such as 1, 2, 2 then fails at the third place, where 3 is due.
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.number < b.number; });

    // Exactly the disc's tracks, in the rip's order, numbered 1 to n.
    if (entries.size() != tracks.size())
        return std::nullopt;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].number != tracks[i].trackNumber || entries[i].number != qint64(i) + 1)
            return std::nullopt;

    std::vector<qint64> addresses;
    for (const auto &entry : entries) {
        if (entry.isData || entry.start < blockOffset || entry.start >= session.leadout)
            return std::nullopt;
        addresses.push_back(entry.start - blockOffset);
    }
    // The lead-out serves as the end of the last track: n tracks give n + 1 addresses, and track i
    // runs from address i to address i + 1.
    addresses.push_back(session.leadout - blockOffset);
    // Equal neighbours would make an empty range, falling ones a negative count.
    for (std::size_t i = 1; i < addresses.size(); ++i)
        if (addresses[i] <= addresses[i - 1])
            return std::nullopt;

    CDAudioProgram program;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SectorRange sectors(addresses[i], addresses[i + 1]);
        // The mounted file must hold exactly the track's frames.
        const double frames = tracks[i].duration * sampleRate;
        // 300 sectors need 300 * 588 = 176,400 frames, which is a duration of 4 seconds. Rounding
        // absorbs the floating-point error of the product; the finite and 1e15 tests come first
        // because llround() has no defined result for values that do not fit.
        if (!std::isfinite(frames) || std::fabs(frames) > 1e15 || std::llround(frames) != sectors.count() * framesPerSector)
            return std::nullopt;
        // The narrowing to int keeps the value, as the number equals i + 1 and is at most 99.
        program.tracks.push_back({int(entries[i].number), sectors});
    }
    program.sectors = {addresses.front(), addresses.back()};
    return program;
}

} // namespace tavro
