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
#include <unistd.h>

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
        },
        // A record as this program writes it is read straight from the text: most of the cost of
        // a small record would otherwise be building and searching its document.
        [&stored](QByteArrayView json, qsizetype start) {
            Json::DirectElement element;
            // Read into its place in the list rather than moved there.
            AudioCDRipRecord &record = stored.records.emplace_back();
            if (!AudioCDRipRecord::fromJsonText(json, start, element.end, record)) {
                stored.records.pop_back();
                element.end = -1;
            } else if (!record.tracksAgree()) {
                stored.records.pop_back();
                element.verdict = Json::ElementVerdict::damaged;
            }
            return element;
        });
    if (!found.isArray)
        throw UserFacingError(notInFormat);
    stored.unreadableRecords = found.unreadable + (found.counted() ? 0 : 1);
    stored.damagedBytes = found.damagedBytes;
    stored.cutShort = found.cutShort;
    return stored;
}

namespace {

// The history file's aside name, as the file kept it.
struct KeptAside {
    QString path;
    bool made = false; // by this save; an earlier save that was cut short may have made it
};

// Keeps a history file that could not be read in full under the first free name of
// "Rip History (unreadable).json", "Rip History (unreadable 2).json", …, without taking it from
// its own name: whatever happens before the new file replaces it, the next start still finds it.
// Nothing is replaced; a name that is already this very file (a save cut short after making it)
// is used again. None when there is no file. Throws when no name could be made.
std::optional<KeptAside> keepUnreadableHistoryAside(const QString &file) {
    struct stat info {};
    if (::lstat(QFile::encodeName(file).constData(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw PosixError(errno);
    }
    const QString base = file.chopped(QStringLiteral(".json").size());
    const auto name = [&base](int n) {
        return base + (n == 1 ? QStringLiteral(" (unreadable).json") : QStringLiteral(" (unreadable %1).json").arg(n));
    };
    constexpr int names = 100;
    for (int n = 1; n <= names; ++n) {
        const QString target = name(n);
        try {
            if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
                SafeFile::linkOrCopyExclusive(file, target);
                return KeptAside{target, true};
            }
            // A folder or the like holds no history to lose: it is moved.
            if (SafeFile::renameExclusive(file, target) == SafeFile::RenameResult::renamed)
                return KeptAside{target, true};
            if (!QFileInfo::exists(target) && QFile::rename(file, target))
                return KeptAside{target, true};
        } catch (const PosixError &error) {
            if (error.code() != EEXIST)
                throw;
        }
        struct stat taken {};
        if (::lstat(QFile::encodeName(target).constData(), &taken) == 0 && taken.st_dev == info.st_dev &&
            taken.st_ino == info.st_ino)
            return KeptAside{target, false};
    }
    throw UserFacingError(QStringLiteral("The original file can’t be kept aside, as “%1” to “%2” all exist. Move some "
                                         "of them to another folder.")
                              .arg(QFileInfo(name(1)).fileName(), QFileInfo(name(names)).fileName()));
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
    else if (unreadRecords > 1)
        text = QStringLiteral("%1 records in the rip history couldn’t be read.").arg(unreadRecords);
    if (keptAs)
        text += QStringLiteral(" The original file was kept as “%1”.").arg(QFileInfo(*keptAs).fileName());
    else if (!saveFailure)
        text += QStringLiteral(" The original file will be kept aside when the history is next saved.");
    if (saveFailure)
        text += QStringLiteral(" The rip history couldn’t be saved. ") + *saveFailure +
                QStringLiteral(" New rips are listed but not stored until a rip or an import adds to the history again.");
    return text.trimmed();
}

void RipLibrary::dismissHistoryProblem() {
    if (historyProblem_ && issue_ == historyProblem_->line)
        setIssue(std::nullopt);
    setHistoryProblem(std::nullopt);
}

void RipLibrary::writeHistoryFile(const QString &file, const History &list, bool keepUnreadable, HistoryReread &reread) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(QFileInfo(file).absolutePath()).toStdString()),
                                        error);
    if (error)
        throw PosixError(error.value());
    if (keepUnreadable) {
        // A read that failed once (EIO, no descriptor left, a network home folder) may pass
        // now: what the file holds is merged in as the load would have merged it. Only a
        // file that still cannot be read in full is kept aside.
        try {
            StoredHistory read = readHistoryFile(file);
            reread.complete = read.unreadableRecords == 0;
            reread.unreadRecords = read.unreadableRecords;
            reread.damagedBytes = read.damagedBytes;
            reread.cutShort = read.cutShort;
            reread.records = std::move(read.records);
        } catch (...) {
            reread.complete = false;
        }
    }
    const QByteArray bytes = reread.records.empty() ? AudioCDRipRecord::toJsonText(list)
                                                    : AudioCDRipRecord::toJsonText(mergedHistory(reread.records, list));
    const std::optional<KeptAside> kept = reread.complete || !keepUnreadable ? std::nullopt : keepUnreadableHistoryAside(file);
    try {
        SafeFile::writeAtomically(file, bytes);
    } catch (...) {
        // The original is still in its place: a second name made for it now would only linger.
        if (kept && kept->made)
            ::unlink(QFile::encodeName(kept->path).constData());
        throw;
    }
    if (kept)
        reread.keptAs = kept->path;
}

Task<void> RipLibrary::saveHistory(History list) {
    const QString file = historyFile();
    const bool keepUnreadable = keepUnreadableHistory_;
    // Set on the worker thread, read here once the job has ended.
    auto reread = std::make_shared<HistoryReread>();
    auto job = [file, list = std::move(list), keepUnreadable, reread](BlockingAudioWork::Cancellation &) {
        writeHistoryFile(file, list, keepUnreadable, *reread);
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
    OptionalHistoryProblem problem = historyProblem_;
    if (keepUnreadable && problem) {
        // The problem still shown now says where the original went, or loses its part about the
        // stored file when nothing of it was lost.
        if (reread->complete) {
            problem->unreadRecords = 0;
            problem->damagedBytes = 0;
            problem->cutShort = false;
            problem->failure.reset();
            problem->keptAs.reset();
        } else if (reread->keptAs) {
            if (reread->unreadRecords > 0) {
                problem->unreadRecords = reread->unreadRecords;
                problem->damagedBytes = reread->damagedBytes;
                problem->cutShort = reread->cutShort;
                problem->failure.reset();
            }
            problem->keptAs = reread->keptAs;
        }
    }
    if (failure) {
        // Kept in sight beyond the problem line, which the next disc event resets.
        if (!problem)
            problem.emplace();
        problem->saveFailure = describe(failure);
        problem->line = QStringLiteral("Rip history couldn’t be saved. ") + *problem->saveFailure;
        setHistoryProblem(problem);
        setIssue(problem->line);
        co_return;
    }
    if (keepUnreadable)
        keepUnreadableHistory_ = false;
    if (!problem)
        co_return;
    problem->saveFailure.reset();
    if (!problem->failure && problem->unreadRecords == 0) {
        dismissHistoryProblem();
    } else {
        if (historyProblem_->saveFailure && issue_ == historyProblem_->line)
            setIssue(std::nullopt);
        setHistoryProblem(std::move(problem));
    }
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
