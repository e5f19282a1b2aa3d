// The rip history: merging records in, the history file, reading folders for rips, the import
// command and the earlier rip of the current disc.
#include "library/RipLibrary.h"

#include "common/AppPaths.h"
#include "common/BlockingAudioWork.h"
#include "common/Errors.h"
#include "common/JsonConventions.h"
#include "common/SafeFile.h"
#include "common/Text.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QPointer>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <sys/stat.h>

namespace tavro {

bool RipLibrary::historyOrder(const AudioCDRipRecord &a, const AudioCDRipRecord &b) {
    if (a.date != b.date)
        return a.date > b.date;
    // The text order of the paths: Unicode scalar values of the composed forms.
    const auto left = Text::codePoints(Text::nfc(a.folder));
    const auto right = Text::codePoints(Text::nfc(b.folder));
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

RipLibrary::History RipLibrary::mergedHistory(History history, std::vector<AudioCDRipRecord> records) {
    // One record per folder: of the history's own duplicates the first stays; a given record
    // replaces the one of its folder, and of two given ones the later wins.
    History merged;
    QHash<QString, qsizetype> position;
    merged.reserve(history.size() + records.size());
    for (AudioCDRipRecord &record : history) {
        if (position.contains(record.folder))
            continue;
        position.insert(record.folder, merged.size());
        merged.push_back(std::move(record));
    }
    for (AudioCDRipRecord &record : records) {
        const auto found = position.constFind(record.folder);
        if (found != position.cend()) {
            merged[*found] = std::move(record);
        } else {
            position.insert(record.folder, merged.size());
            merged.push_back(std::move(record));
        }
    }
    std::stable_sort(merged.begin(), merged.end(), &RipLibrary::historyOrder);
    return merged;
}

Task<void> RipLibrary::remember(std::vector<AudioCDRipRecord> records) {
    if (records.empty())
        co_return;
    // Records are merged into the stored history, never into the empty list that stands before
    // it is loaded: that merge's save would replace the file with the new records alone.
    auto loading = historyLoaded();
    co_await loading;

    History merged = mergedHistory(history_, std::move(records));
    if (merged == history_)
        co_return;
    setHistory(merged);
    auto saving = saveHistory(std::move(merged));
    co_await saving;
}

namespace {

// The largest history file that is read.
constexpr qint64 historyFileLimit = 256LL * 1024 * 1024;

const QString notInFormat = QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");

} // namespace

RipLibrary::StoredHistory RipLibrary::readHistoryFile(const QString &file) {
    QByteArray bytes;
    try {
        bytes = SafeFile::readBounded(file, historyFileLimit);
    } catch (const PosixError &error) {
        if (error.code() == ENOENT)
            return {};
        throw;
    }
    // Decoded record by record: the whole file as one JSON document takes several times the
    // records' memory, and the allocator keeps most of it after the document is gone. What cannot
    // be read costs itself only; a record that parses but is not one this program wrote (keys
    // missing, tracks that contradict each other) is what damage that joins the parts of several
    // records leaves, so it is lost by bytes, not counted as one.
    StoredHistory stored;
    const Json::ArrayElements found =
        Json::forEachArrayElement(bytes, AudioCDRipRecord::jsonKeys(), [&stored](QByteArrayView text) {
            QJsonParseError error;
            const QJsonDocument document =
                QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), text.size()), &error);
            if (error.error != QJsonParseError::NoError || !document.isObject())
                return Json::ElementVerdict::unreadable;
            const QJsonObject object = document.object();
            // A record that decodes has every required key, so the keys are looked up a second
            // time only for one that does not.
            try {
                AudioCDRipRecord record = AudioCDRipRecord::fromJson(object);
                if (!record.tracksAgree())
                    return Json::ElementVerdict::damaged;
                stored.records.push_back(std::move(record));
                return Json::ElementVerdict::read;
            } catch (const std::exception &) {
                return AudioCDRipRecord::hasRequiredJsonKeys(object) ? Json::ElementVerdict::unreadable
                                                                     : Json::ElementVerdict::damaged;
            }
        });
    if (!found.isArray)
        throw UserFacingError(notInFormat);
    stored.unreadableRecords = found.unreadable + (found.counted() ? 0 : 1);
    stored.damagedBytes = found.damagedBytes;
    stored.cutShort = found.cutShort;
    return stored;
}

namespace {

// Moves a history file that could not be read out of the way, to the first free name of
// "Rip History (unreadable).json", "Rip History (unreadable 2).json", …; nothing is replaced.
// Returns the new path; none when there was no file. Throws when the file stays where it is, so
// that it is never replaced with a history that lacks its records.
std::optional<QString> moveUnreadableHistoryAside(const QString &file) {
    struct stat info {};
    if (::lstat(QFile::encodeName(file).constData(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw PosixError(errno);
    }
    const QString base = file.chopped(QStringLiteral(".json").size());
    for (int n = 1; n <= 100; ++n) {
        const QString target = base + (n == 1 ? QStringLiteral(" (unreadable).json")
                                              : QStringLiteral(" (unreadable %1).json").arg(n));
        try {
            if (SafeFile::renameExclusive(file, target) == SafeFile::RenameResult::renamed)
                return target;
            if (!QFileInfo::exists(target) && QFile::rename(file, target))
                return target;
        } catch (const PosixError &error) {
            if (error.code() != EEXIST)
                throw;
        }
    }
    throw PosixError(EEXIST);
}

} // namespace

namespace {

// What was lost where records could not be told apart, as a clause ending in a full stop.
QString lostPartsText(qint64 damagedBytes, bool cutShort) {
    QString text;
    if (damagedBytes > 0)
        text = damagedBytes == 1 ? QStringLiteral("1 byte of the file is damaged")
                                 : QStringLiteral("%1 bytes of the file are damaged")
                                       .arg(QLocale(QLocale::English, QLocale::UnitedStates).toString(damagedBytes));
    if (cutShort)
        text += text.isEmpty() ? QStringLiteral("the file is cut short") : QStringLiteral(", and it is cut short");
    return text + QLatin1Char('.');
}

} // namespace

QString RipLibrary::HistoryProblem::text() const {
    QString text;
    if (failure)
        text = QStringLiteral("The rip history couldn’t be read. ") + *failure;
    else if (damagedBytes > 0 || cutShort)
        text = QStringLiteral("Some records in the rip history couldn’t be read: ") + lostPartsText(damagedBytes, cutShort);
    else if (unreadRecords == 1)
        text = QStringLiteral("1 record in the rip history couldn’t be read.");
    else
        text = QStringLiteral("%1 records in the rip history couldn’t be read.").arg(unreadRecords);
    if (keptAs)
        text += QStringLiteral(" The original file was kept as “%1”.").arg(QFileInfo(*keptAs).fileName());
    else
        text += QStringLiteral(" The original file will be kept aside when the history is next saved.");
    return text;
}

void RipLibrary::dismissHistoryProblem() {
    if (historyProblem_ && issue_ == historyProblem_->line)
        setIssue(std::nullopt);
    setHistoryProblem(std::nullopt);
}

Task<void> RipLibrary::saveHistory(History list) {
    const QString folder = dataDirectory_;
    const QString file = historyFile();
    const bool keepUnreadable = keepUnreadableHistory_;
    // What the job found of a file that failed to load, in full or in part; set on the worker
    // thread, read here once the job has ended.
    struct Reread {
        History records;     // the records that read now
        bool complete = false;
        qsizetype unreadRecords = 0;
        qint64 damagedBytes = 0;
        bool cutShort = false;
        std::optional<QString> keptAs;
    };
    auto reread = std::make_shared<Reread>();
    auto job = [folder, file, list = std::move(list), keepUnreadable, reread](BlockingAudioWork::Cancellation &) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()), error);
        if (error)
            throw PosixError(error.value());
        if (keepUnreadable) {
            // A read that failed once (EIO, no descriptor left, a network home folder) may pass
            // now: what the file holds is merged in as the load would have merged it. Only a
            // file that still cannot be read in full is moved aside.
            try {
                StoredHistory read = readHistoryFile(file);
                reread->complete = read.unreadableRecords == 0;
                reread->unreadRecords = read.unreadableRecords;
                reread->damagedBytes = read.damagedBytes;
                reread->cutShort = read.cutShort;
                reread->records = std::move(read.records);
            } catch (...) {
                reread->complete = false;
            }
            if (!reread->complete)
                reread->keptAs = moveUnreadableHistoryAside(file);
        }
        const QByteArray bytes = reread->records.empty()
                                     ? AudioCDRipRecord::toJsonText(list)
                                     : AudioCDRipRecord::toJsonText(mergedHistory(reread->records, list));
        SafeFile::writeAtomically(file, bytes);
    };
    std::exception_ptr failure;
    try {
        auto writing = BlockingAudioWork::run(BlockingAudioWork::reportFiles(), CancellationToken(), std::move(job));
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    // Merged into the history as it stands now, which may have grown while the file was written.
    if (!reread->records.empty())
        setHistory(mergedHistory(std::move(reread->records), history_));
    if (keepUnreadable && historyProblem_) {
        // The problem still shown now says where the original went, or goes when nothing was lost.
        if (reread->complete) {
            dismissHistoryProblem();
        } else if (reread->keptAs) {
            HistoryProblem problem = *historyProblem_;
            if (reread->unreadRecords > 0) {
                problem.unreadRecords = reread->unreadRecords;
                problem.damagedBytes = reread->damagedBytes;
                problem.cutShort = reread->cutShort;
                problem.failure.reset();
            }
            problem.keptAs = reread->keptAs;
            setHistoryProblem(std::move(problem));
        }
    }
    if (failure)
        setIssue(QStringLiteral("Rip history couldn’t be saved. ") + describe(failure));
    else if (keepUnreadable)
        keepUnreadableHistory_ = false;
}

Task<qint64> RipLibrary::scanHistory(QString folder) {
    const QString path = SafeFile::canonicalPath(folder);
    // An album folder itself, else the album folders one level down.
    auto job = [path](BlockingAudioWork::Cancellation &) -> std::vector<AudioCDRipRecord> {
        if (auto record = AudioCDRipRecord::read(path))
            return {std::move(*record)};
        return AudioCDRipRecord::scan(QStringList{path});
    };
    std::vector<AudioCDRipRecord> found;
    try {
        auto reading = BlockingAudioWork::run(BlockingAudioWork::reportFiles(), CancellationToken(), job);
        found = co_await reading;
    } catch (...) {
        found.clear();
    }
    const qint64 count = qint64(found.size());
    auto merging = remember(std::move(found));
    co_await merging;
    co_return count;
}

void RipLibrary::importHistory() {
    OpenPanel panel;
    panel.title = QStringLiteral("Import Rip History");
    panel.message = QStringLiteral("Choose an album folder or the folder containing your ripped albums.");
    panel.prompt = QStringLiteral("Import History");
    panel.directory = destination_.value_or(AppPaths::musicFolder());
    panel.chooseFolders = true;
    QPointer<RipLibrary> self(this);
    openPanelPresenter_(panel, [self](std::optional<QString> chosen) {
        if (self && chosen)
            self->historyImportChosen(*chosen);
    });
}

void RipLibrary::historyImportChosen(QString folder) { importFolder(std::move(folder)); }

Task<void> RipLibrary::importFolder(QString folder) {
    auto scan = scanHistory(std::move(folder));
    const qint64 count = co_await scan;
    // Said even when every rip found was known already; a failed save has set the problem line.
    setMessage(count >= 1 ? QStringLiteral("Rip history updated.")
                          : QStringLiteral("No verified CD rips were found in that folder."));
}

std::optional<AudioCDRipRecord> RipLibrary::previousRip() const {
    if (!disc_)
        return std::nullopt;
    const QString digest = disc_->id.tableOfContentsHex();
    for (const AudioCDRipRecord &record : history_) {
        if (record.tocSHA256 && *record.tocSHA256 == digest)
            return record;
        if (record.musicBrainzID && disc_->musicBrainzID && *record.musicBrainzID == *disc_->musicBrainzID)
            return record;
    }
    return std::nullopt;
}

} // namespace tavro
