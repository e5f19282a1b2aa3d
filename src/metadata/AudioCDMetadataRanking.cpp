// Ranking of a disc's editions: which one to show and apply first.
#include "metadata/AudioCDMetadata.h"

#include "common/TextNormalization.h"

#include <algorithm>
#include <array>

namespace tavro {

std::vector<AudioCDMetadata> AudioCDMetadata::rankedEditions(std::vector<AudioCDMetadata> editions,
                                                             const QString &volumeTitle,
                                                             const std::optional<QUuid> &previousReleaseID) {
    const QString volume = Text::normalizedWords(volumeTitle);
    // Blank discs and many burners name the volume "Audio CD"; that says nothing about the album.
    const bool volumeNamesAlbum = volume != QLatin1String("audio cd");

    // Same release as the last rip, title match, single-disc release; compared in that order.
    auto priority = [&](const AudioCDMetadata &edition) {
        return std::array<int, 3>{
            previousReleaseID && *previousReleaseID == edition.releaseID ? 1 : 0,
            volumeNamesAlbum && volume == Text::normalizedWords(edition.title) ? 1 : 0,
            edition.discCount && *edition.discCount == 1 ? 1 : 0,
        };
    };

    std::vector<std::pair<std::array<int, 3>, AudioCDMetadata>> ranked;
    ranked.reserve(editions.size());
    for (AudioCDMetadata &edition : editions) {
        const std::array<int, 3> rank = priority(edition);
        ranked.emplace_back(rank, std::move(edition));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });

    std::vector<AudioCDMetadata> result;
    result.reserve(ranked.size());
    for (auto &entry : ranked)
        result.push_back(std::move(entry.second));
    return result;
}

} // namespace tavro
