/*
 * Tests for PendingUploadStore, which saves a list of upload jobs as a JSON array at
 * queueFilePath() and loads it back. Each test gets a fresh temporary folder and a ManualClock
 * that the fixture shares with the store. That clock's time shows up in the names of set-aside
 * copies and sets the age of leftover temporary files. A file that cannot be decoded as a whole
 * loads as an empty queue and is moved aside byte for byte. A later save then writes a new queue
 * next to the moved file.
 */
#include "model/PendingUploadStore.h"

#include "foundation/AppError.h"
#include "foundation/Clock.h"
#include "foundation/DateFormatting.h"

#include "common/LogRecorder.h"
#include "common/OddFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// The only non-default fields are the required ones. retryCount, sourceType, status and
// summaryMode still appear in the written keys, so they are written from their defaults. Both
// dates are whole-second UTC strings; the store accepts only that form.
PendingUploadJob minimalJob()
{
    PendingUploadJob job;
    // The id is given in upper case without braces because the store writes it back in exactly
    // this form.
    job.id = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    job.sessionDirectoryPath = QStringLiteral("/home/u/Documents/Kestrova/2026-01-31/14-05-09");
    job.exportFilePath = job.sessionDirectoryPath + QStringLiteral("/recording_stereo.m4a");
    // 61.25 is exact in binary, so it survives the round trip and prints as "61.25" in the
    // pretty-printed text.
    job.audioDurationSeconds = 61.25;
    job.startedAt = *parseISO8601(QStringLiteral("2026-01-31T14:05:09Z"));
    job.stoppedAt = *parseISO8601(QStringLiteral("2026-01-31T14:06:10Z"));
    return job;
}

PendingUploadJob fullJob()
{
    // Starts from minimalJob so the two jobs share dates and paths and differ only in the optional
    // fields and enums set below.
    PendingUploadJob job = minimalJob();
    job.summaryMode = SummaryMode::Custom;
    job.retryCount = 3;
    job.lastError = QStringLiteral("Network down");
    job.backendTranscriptionID = QUuid::fromString(QStringLiteral("11111111-2222-3333-4444-555555555555"));
    job.status = PendingUploadStatus::Processing;
    job.stopReason = RecordingStopReason::captureInterrupted;
    job.transcriptTextPath = QStringLiteral("/s/session_data/transcript.txt");
    job.transcriptJSONPath = QStringLiteral("/s/session_data/transcript.json");
    job.summaryTextPath = QStringLiteral("/s/session_data/summary.txt");
    job.noteTextPath = QStringLiteral("/s/session_note.txt");
    // Gives a nested object whose keys "meetingNoteInput", "speakerNames" and "title" the
    // key-order check expects to reach.
    job.meetingNoteInput = MeetingNoteInput{QStringLiteral("Weekly"), std::nullopt, {{QStringLiteral("A"), QStringLiteral("Ana")}}};
    return job;
}

class PendingUploadStoreTest : public ::testing::Test {
protected:
    // dir and clock are declared before store, so both are built before store's initializer uses
    // them.
    QTemporaryDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PendingUploadStore store{dir.path(), clock};

    // Writes raw bytes straight to the queue path, bypassing the store, to plant damaged or
    // hand-built content. A failed ASSERT here returns only from this helper.
    void writeQueueFile(const QByteArray& bytes)
    {
        QFile file(store.queueFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Returns empty bytes when the file is missing, so a missing queue compares equal to an empty
    // one.
    QByteArray readQueueFile()
    {
        QFile file(store.queueFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Lists only the set-aside copies of the queue, found by the corrupt-* suffix in the store's
    // folder.
    QStringList setAsideFiles()
    {
        return QDir(dir.path()).entryList({QStringLiteral("pending_uploads.json.corrupt-*")}, QDir::Files);
    }
};

} // namespace

// The empty folder shows that load neither writes an empty queue nor moves anything aside when no
// file exists.
TEST_F(PendingUploadStoreTest, MissingFileLoadsEmptyWithoutTouchingAnything)
{
    EXPECT_TRUE(store.load().isEmpty());
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

// The exact sorted key list proves optional fields are left out rather than written as null. The
// check on the raw bytes also catches a null nested anywhere.
TEST_F(PendingUploadStoreTest, JobWithoutOptionalFieldsIsWrittenWithoutTheirKeysAndReadsBackEqual)
{
    store.save({minimalJob()});
    const QByteArray bytes = readQueueFile();
    const QJsonArray array = QJsonDocument::fromJson(bytes).array();
    ASSERT_EQ(array.size(), 1);
    const QJsonObject object = array.first().toObject();
    QStringList keys = object.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"audioDurationSeconds", "exportFilePath", "id", "retryCount", "sessionDirectoryPath",
                         "sourceType", "startedAt", "status", "stoppedAt", "summaryMode"}));
    EXPECT_EQ(object.value("id").toString(), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_EQ(object.value("startedAt").toString(), QStringLiteral("2026-01-31T14:05:09Z"));
    EXPECT_EQ(object.value("status").toString(), QStringLiteral("pendingUpload"));
    EXPECT_EQ(object.value("sourceType").toString(), QStringLiteral("meeting"));
    EXPECT_EQ(object.value("summaryMode").toString(), QStringLiteral("default"));
    EXPECT_FALSE(bytes.contains("null"));

    const auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded.first(), minimalJob());
}

// With two jobs, the first full and the second minimal, the key-order scan must reset between
// sibling objects.
TEST_F(PendingUploadStoreTest, FullJobRoundTripsAndIsPrettyPrintedWithSortedKeys)
{
    const PendingUploadJobs jobs{fullJob(), minimalJob()};
    store.save(jobs);
    EXPECT_EQ(store.load(), jobs);

    const QString text = QString::fromUtf8(readQueueFile());
    // Eight spaces is the depth of a key in an object inside the top-level array, at four spaces
    // per level.
    EXPECT_TRUE(text.contains(QStringLiteral("\n        \"audioDurationSeconds\": 61.25,\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"backendTranscriptionID\": \"11111111-2222-3333-4444-555555555555\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"stopReason\": \"captureInterrupted\"")));
    // Keys of every object, nested ones included, appear in ascending order: each
    // key is compared with the one before it at the same depth of the same object.
    QMap<qsizetype, QString> previousAt;
    // Collects every key line the scan reaches, so the checks after the loop can prove the scan
    // did not stop early.
    QStringList checked;
    for (const QString& line : text.split('\n')) {
        const QString trimmed = line.trimmed();
        // Counts only leading spaces. For example, "        \"id\": ..." gives 8.
        const qsizetype indent = line.size() - QString(line).remove(QRegularExpression(QStringLiteral("^ +"))).size();
        if (trimmed.startsWith('}') || trimmed.startsWith(']')) {
            // That object is closed; its keys say nothing about the next one.
            for (auto it = previousAt.begin(); it != previousAt.end();)
                it = it.key() > indent ? previousAt.erase(it) : std::next(it);
            continue;
        }
        // Lines that are not "key": pairs, such as bare brackets or plain array items, are
        // skipped.
        if (!trimmed.startsWith('"') || !trimmed.contains(QStringLiteral("\":")))
            continue;
        // The text between the first two quotes is the key name.
        const QString key = trimmed.section('"', 1, 1);
        if (previousAt.contains(indent)) {
            EXPECT_LT(previousAt[indent], key) << "after " << previousAt[indent].toStdString();
        }
        previousAt[indent] = key;
        checked << key;
    }
    // Keys after the nested objects were reached, in both jobs.
    for (const char* key : {"meetingNoteInput", "speakerNames", "title", "noteTextPath", "retryCount", "status",
                            "transcriptTextPath"})
        EXPECT_TRUE(checked.contains(QLatin1String(key))) << key;
    // Two hits prove that keys of both jobs were scanned.
    EXPECT_EQ(checked.count(QStringLiteral("summaryMode")), 2);
}

// Saving an empty list writes "[]" and does not delete the file. The isArray check is needed
// because unparsable bytes also give an empty array().
TEST_F(PendingUploadStoreTest, EmptyQueueIsAnEmptyArray)
{
    store.save({fullJob()});
    store.save({});
    EXPECT_EQ(QJsonDocument::fromJson(readQueueFile()).array().size(), 0);
    EXPECT_TRUE(QJsonDocument::fromJson(readQueueFile()).isArray());
}

TEST_F(PendingUploadStoreTest, SaveCreatesMissingFolders)
{
    // Three missing folder levels below the temporary folder have to be created by save itself.
    PendingUploadStore nested(dir.filePath(QStringLiteral("a/b/c")), clock);
    nested.save({minimalJob()});
    EXPECT_EQ(nested.load().size(), 1);
}

// The blocked store points below a plain file, so creating its folder fails and save throws
// AppError. The fixture's queue, saved before, must be left byte for byte as it was.
TEST_F(PendingUploadStoreTest, SaveIntoUnwritableLocationThrowsAndKeepsOldFile)
{
    store.save({minimalJob()});
    const QByteArray before = readQueueFile();
    // A file where the folder should be makes folder creation fail.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PendingUploadStore blocked(dir.filePath(QStringLiteral("blocker/sub")), clock);
    EXPECT_THROW(blocked.save({minimalJob()}), AppError);
    EXPECT_EQ(readQueueFile(), before);
}

namespace {

// Each mutation makes a stored single-job file unreadable as a whole.
struct BrokenFileCase {
    const char* name;
    std::function<void(QJsonObject&)> mutate;
};

// Each mutation is applied to the second job of a two-job file whose first job is valid. Dates
// must be whole-second UTC with Z, and numbers must have the right JSON type. retryCount must be a
// whole number that fits in 64 bits: 9223372036854775808.0 is 2^63, one past the signed maximum.
// Enum names and uuids must be known and valid, an optional that is present must have its right
// type, and a note input needs speakerNames.
const BrokenFileCase kBrokenCases[] = {
    {"MissingRetryCount", [](QJsonObject& o) { o.remove("retryCount"); }},
    {"MissingId", [](QJsonObject& o) { o.remove("id"); }},
    {"MissingStoppedAt", [](QJsonObject& o) { o.remove("stoppedAt"); }},
    {"MissingSourceType", [](QJsonObject& o) { o.remove("sourceType"); }},
    {"UnknownStatus", [](QJsonObject& o) { o.insert("status", "paused"); }},
    {"UnknownSummaryMode", [](QJsonObject& o) { o.insert("summaryMode", "fancy"); }},
    {"UnknownStopReason", [](QJsonObject& o) { o.insert("stopReason", "crashed"); }},
    {"FractionalSecondDate", [](QJsonObject& o) { o.insert("startedAt", "2026-01-31T14:05:09.250Z"); }},
    {"OffsetDate", [](QJsonObject& o) { o.insert("startedAt", "2026-01-31T14:05:09+01:00"); }},
    {"DurationAsString", [](QJsonObject& o) { o.insert("audioDurationSeconds", "61"); }},
    {"FractionalRetryCount", [](QJsonObject& o) { o.insert("retryCount", 1.5); }},
    // Beyond the 64-bit range a count is no integer either; it used to read as 0.
    {"RetryCountBeyondIntegers", [](QJsonObject& o) { o.insert("retryCount", 1e300); }},
    {"NegativeRetryCountBeyondIntegers", [](QJsonObject& o) { o.insert("retryCount", -1e300); }},
    {"RetryCountJustPast64Bits", [](QJsonObject& o) { o.insert("retryCount", 9223372036854775808.0); }},
    {"MalformedUuid", [](QJsonObject& o) { o.insert("id", "not-a-uuid"); }},
    {"OptionalWithWrongType", [](QJsonObject& o) { o.insert("lastError", 42); }},
    {"NoteInputWithoutSpeakerNames", [](QJsonObject& o) { o.insert("meetingNoteInput", QJsonObject{{"title", "x"}}); }},
};

} // namespace

TEST_F(PendingUploadStoreTest, UndecodableFileLoadsEmptyAndIsSetAsideIntact)
{
    // All cases run in one fixture, so each iteration removes its set-aside copy so the next one
    // again finds exactly one.
    for (const auto& c : kBrokenCases) {
        SCOPED_TRACE(c.name);
        QJsonObject object = minimalJob().toJson();
        c.mutate(object);
        // A single bad job makes the whole file rejected, so the valid fullJob beside it is lost
        // from the load too.
        const QByteArray bytes = QJsonDocument(QJsonArray{fullJob().toJson(), object}).toJson();
        writeQueueFile(bytes);

        EXPECT_TRUE(store.load().isEmpty());
        // The queue path is empty afterwards: the file was moved aside, not copied.
        EXPECT_FALSE(QFile::exists(store.queueFilePath()));
        const QStringList aside = setAsideFiles();
        ASSERT_EQ(aside.size(), 1);
        QFile kept(dir.filePath(aside.first()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), bytes);
        kept.remove();
    }
}

TEST_F(PendingUploadStoreTest, SetAsideFileSurvivesTheNextSave)
{
    // Bytes that are not JSON at all take the same set-aside path as a badly typed job.
    writeQueueFile("{ not json");
    EXPECT_TRUE(store.load().isEmpty());
    store.save({minimalJob()});
    const QStringList aside = setAsideFiles();
    ASSERT_EQ(aside.size(), 1);
    // The suffix is the ManualClock's current time as compact UTC. The new save must not overwrite
    // this copy.
    EXPECT_EQ(aside.first(), QStringLiteral("pending_uploads.json.corrupt-20260101T000000Z"));
    QFile kept(dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{ not json"));
    // The queue written after the set-aside loads normally.
    EXPECT_EQ(store.load().size(), 1);
}

// Both loads happen at the same clock time, so the two set-aside names have to differ by more than
// the time.
TEST_F(PendingUploadStoreTest, TwoCorruptFilesInTheSameSecondAreBothKept)
{
    writeQueueFile("first");
    store.load();
    writeQueueFile("second");
    store.load();
    EXPECT_EQ(setAsideFiles().size(), 2);
}

// An unknown key is ignored and a null optional reads as absent, so the job equals minimalJob.
// Neither counts as damage, so nothing is moved aside.
TEST_F(PendingUploadStoreTest, UnknownKeysAreIgnoredAndNullOptionalsAreAbsent)
{
    QJsonObject object = minimalJob().toJson();
    object.insert("futureField", "x");
    object.insert("lastError", QJsonValue::Null);
    writeQueueFile(QJsonDocument(QJsonArray{object}).toJson());
    const auto jobs = store.load();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs.first(), minimalJob());
    EXPECT_TRUE(setAsideFiles().isEmpty());
}

TEST(PendingUploadStatusNames, EveryStatusRoundTripsByName)
{
    // Names are lower camel case and the lookup is case-sensitive: "Processing" gives no status.
    const std::pair<PendingUploadStatus, const char*> cases[] = {
        {PendingUploadStatus::PendingUpload, "pendingUpload"},
        {PendingUploadStatus::Processing, "processing"},
        {PendingUploadStatus::Blocked, "blocked"},
        {PendingUploadStatus::Completed, "completed"},
        {PendingUploadStatus::Failed, "failed"},
    };
    for (const auto& [status, name] : cases) {
        EXPECT_EQ(pendingUploadStatusName(status), QString::fromLatin1(name));
        EXPECT_EQ(pendingUploadStatusFromName(QString::fromLatin1(name)), status);
    }
    EXPECT_FALSE(pendingUploadStatusFromName(QStringLiteral("Processing")));
}

// A store built over a folder cleans up leftover "tmp-" files. Only those with a six-character
// suffix that are old enough are removed: 61 s and 3600 s go, 5 s stays. Ages are measured against
// the ManualClock, not real time.
TEST_F(PendingUploadStoreTest, StartUpRemovesTemporaryFilesThatKilledSavesLeftBehind)
{
    store.save({minimalJob()});
    const QDateTime now = clock->now();
    const struct {
        const char* name;
        qint64 ageSeconds;
        bool removed;
    } files[] = {
        {"pending_uploads.json.tmp-a1B2c3", 3600, true},
        {"pending_uploads.json.tmp-Zz9Yy8", 61, true},
        {"pending_uploads.json.tmp-q1w2e3", 5, false}, // a save may still be running
        {"pending_uploads.json.tmp-toolong1", 3600, false}, // not a name our saves use
        {"pending_uploads.json.tmp-", 3600, false},
        {"other.json.tmp-a1B2c3", 3600, false},
        {"pending_uploads.json.corrupt-20260101T000000Z", 3600, false},
    };
    for (const auto& f : files) {
        QFile file(dir.filePath(QString::fromLatin1(f.name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1000, 'x'));
        ASSERT_TRUE(file.flush()); // a later flush would set the time again
        // Sets modification times relative to clock->now() so the age the store computes matches
        // ageSeconds.
        ASSERT_TRUE(file.setFileTime(now.addSecs(-f.ageSeconds), QFileDevice::FileModificationTime));
    }
    PendingUploadStore startUp{dir.path(), clock};
    // The real queue file survives the cleanup and still loads.
    EXPECT_EQ(startUp.load().size(), 1);
    for (const auto& f : files)
        EXPECT_EQ(QFile::exists(dir.filePath(QString::fromLatin1(f.name))), !f.removed) << f.name;
}

// A pipe, a device or a link in the queue's place is neither waited on nor
// followed; it goes aside like a damaged file (a link as itself) and the
// queue starts empty.
TEST_F(PendingUploadStoreTest, AnOddFileInPlaceOfTheQueueIsSetAside)
{
    // The planted file or link target holds a valid one-job queue, so reading through a link would
    // give one job. The empty load therefore proves the link was not followed.
    const QByteArray queue = PendingUploadStore::encode({minimalJob()});
    for (const test::OddFileCase& c : test::kOddFiles) {
        SCOPED_TRACE(c.name);
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.json"));
        ASSERT_TRUE(test::makeOddFile(c.kind, store.queueFilePath(), elsewhere, queue,
                                          PendingUploadStore::maximumQueueFileSize + 1));

        // Captures log lines written during this case's load.
        test::LogRecorder log;
        PendingUploadStore fresh(dir.path(), clock);
        EXPECT_TRUE(fresh.load().isEmpty());
        // isSymLink is checked on its own because exists() follows links, and a dangling link
        // would read as absent.
        EXPECT_FALSE(QFileInfo(store.queueFilePath()).isSymLink() || QFileInfo::exists(store.queueFilePath()));
        const QStringList aside = test::setAsideEntries(store.queueFilePath());
        ASSERT_EQ(aside.size(), 1);
        // Only the two link kinds stay links when moved aside, showing that the link itself was
        // moved, not its target.
        EXPECT_EQ(QFileInfo(dir.filePath(aside.first())).isSymLink(),
                  c.kind == test::OddFile::deviceLink || c.kind == test::OddFile::linkElsewhere);
        EXPECT_TRUE(log.lines().join('\n').contains(QStringLiteral("Pending uploads file is unreadable")))
            << log.lines().join('\n').toStdString();

        // Clears this case's leftovers so the next case again finds a single set-aside entry.
        QFile::remove(dir.filePath(aside.first()));
        QFile::remove(elsewhere);
    }
}
