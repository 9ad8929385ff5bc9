/*
 * Checks an MPEG-4 file's boxes and sums up its audio track without holding its sample tables in
 * memory. readIsoMedia walks the top-level boxes to find the movie box and every media data box,
 * then each track under the movie box. readAudioTrack gathers a track's boxes, then the sample
 * description, media header, duration sums, sample walk and edit list each check one part and fill
 * an IsoAudioTrack. All reads go through File::readAt, which refuses any range outside the file,
 * and TableReader, which streams table entries through a 64 KiB buffer. Any inconsistency throws
 * IsoMediaError through fail, so a caller gets either a whole summary or an error.
 */
#include "recording/IsoMediaFile.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

// Box headers and tables store every number big-endian. Example: bytes 00 00 01 00 give 256.
quint32 be32(const uchar* p)
{
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

// High word first, so a 64-bit field is two be32 reads four bytes apart.
quint64 be64(const uchar* p)
{
    return quint64(be32(p)) << 32 | be32(p + 4);
}

// Every check in this file ends here, so callers of readIsoMedia only need to catch IsoMediaError.
[[noreturn]] void fail(const char* what)
{
    throw IsoMediaError(what);
}

// A read-only descriptor whose size is taken once at opening; every read is positioned with pread,
// so readers at different offsets share no file position.
class File {
public:
    explicit File(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st {};
        // Throws when either the open or the fstat fails; later growth of the file is not seen.
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
            fail("the file cannot be opened");
        m_size = st.st_size;
    }
    ~File()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    qint64 size() const { return m_size; }

    void readAt(qint64 pos, void* out, qint64 n) const
    {
        // Written as pos > m_size - n rather than pos + n > m_size, so a huge n taken from a box
        // field cannot overflow. Example: with size 1000, pos 990 and n 16, 990 > 984 throws.
        if (pos < 0 || n < 0 || pos > m_size - n)
            fail("a box runs past the end of the file");
        auto* p = static_cast<char*>(out);
        // pread may return fewer bytes than asked, so it loops, retrying on EINTR; a return of 0
        // inside the recorded size is an error.
        while (n > 0) {
            const ssize_t got = ::pread(m_fd, p, size_t(n), pos);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                fail("the file cannot be read to its end");
            p += got;
            pos += got;
            n -= got;
        }
    }

private:
    int m_fd;
    qint64 m_size = 0;
};

// payload is just past the 8- or 16-byte header and end is one past the last byte, both absolute
// file offsets.
struct Box {
    QByteArray type;
    qint64 payload = 0; // where the contents start
    qint64 end = 0;
    qint64 payloadSize() const { return end - payload; }
};

// limit is the end of the enclosing container. Example: a header 00 00 00 18 "mdat" at offset 100
// gives payload 108 and end 124.
Box readBox(const File& file, qint64 pos, qint64 limit)
{
    if (limit - pos < 8)
        fail("a box header is cut short");
    uchar h[16];
    file.readAt(pos, h, 8);
    Box box;
    box.type = QByteArray(reinterpret_cast<const char*>(h + 4), 4);
    quint64 size = be32(h);
    box.payload = pos + 8;
    // Size 1 means a 64-bit size follows the type, making the header 16 bytes.
    if (size == 1) {
        if (limit - pos < 16)
            fail("a box header is cut short");
        file.readAt(pos + 8, h + 8, 8);
        size = be64(h + 8);
        box.payload = pos + 16;
    } else if (size == 0) {
        // Size 0 means the box runs to the end of its container.
        size = quint64(limit - pos);
    }
    // The size must cover its own header and stay inside the container; this also guarantees
    // forEachBox advances by at least 8 bytes each time.
    if (size < quint64(box.payload - pos) || size > quint64(limit - pos))
        fail("a box runs past its container or the end of the file");
    box.end = pos + qint64(size);
    return box;
}

template <typename Visit>
void forEachBox(const File& file, qint64 begin, qint64 end, Visit&& visit)
{
    // Boxes are visited in file order; one that overruns end throws instead of being visited.
    for (qint64 pos = begin; pos < end;) {
        const Box box = readBox(file, pos, end);
        visit(box);
        pos = box.end;
    }
}

// The contents of a small box, whole; tables go through TableReader instead.
QByteArray readPayload(const File& file, const Box& box, qint64 limit = 1 << 20)
{
    // The 1 MiB default bounds what a header field can make this allocate.
    if (box.payloadSize() > limit)
        fail("a description box is implausibly large");
    QByteArray data(box.payloadSize(), Qt::Uninitialized);
    file.readAt(box.payload, data.data(), data.size());
    return data;
}

// Reads big-endian numbers one after another from a stretch of the file
// through a small buffer.
class TableReader {
public:
    TableReader() = default;
    // begin and end are absolute offsets; nothing is read until the first number is taken.
    TableReader(const File* file, qint64 begin, qint64 end)
        : m_file(file)
        , m_pos(begin)
        , m_end(end)
    {
    }
    quint32 u32()
    {
        uchar b[4];
        take(b, 4);
        return be32(b);
    }
    quint64 u64()
    {
        uchar b[8];
        take(b, 8);
        return be64(b);
    }
    // Unread bytes: those still in the file range plus those left in the buffer.
    qint64 remaining() const { return (m_end - m_pos) + qint64(m_buffer.size() - m_at); }

private:
    void take(uchar* out, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            // When the buffer is used up it refills with up to 64 KiB, so one number may straddle
            // two chunks; nothing left before m_end throws.
            if (m_at == m_buffer.size()) {
                const qint64 chunk = std::min<qint64>(m_end - m_pos, 64 * 1024);
                if (chunk <= 0)
                    fail("a sample table is cut short");
                m_buffer.resize(size_t(chunk));
                m_file->readAt(m_pos, m_buffer.data(), chunk);
                m_pos += chunk;
                m_at = 0;
            }
            out[i] = m_buffer[m_at++];
        }
    }

    const File* m_file = nullptr;
    qint64 m_pos = 0;
    qint64 m_end = 0;
    std::vector<uchar> m_buffer;
    size_t m_at = 0;
};

// A full box's table: version and flags, then the entry count.
struct Table {
    // Set once openTable has read the header.
    bool present = false;
    int version = 0;
    quint32 count = 0;
    TableReader entries;
};

// entries is a copy of the reader positioned at the first entry, including the bytes it already
// buffered, so callers take entries from it in order. stsz is not read this way, since its count
// follows an extra field.
Table openTable(const File* file, const Box& box)
{
    Table table;
    TableReader reader(file, box.payload, box.end);
    const quint32 versionAndFlags = reader.u32();
    table.present = true;
    // The version is the top byte; the 24 flag bits are ignored.
    table.version = int(versionAndFlags >> 24);
    table.count = reader.u32();
    table.entries = reader;
    return table;
}

// MPEG-4 descriptors: a tag, then a length in up to four 7-bit groups.
bool readDescriptor(const QByteArray& data, int& pos, int& tag, int& length)
{
    // On success pos is at the descriptor's contents and length fits in the rest of data; false
    // when the header or contents would run past the end. Example: bytes 03 80 80 80 22 give tag 3
    // and length 34.
    if (pos >= data.size())
        return false;
    tag = uchar(data[pos++]);
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= data.size())
            return false;
        const uchar b = uchar(data[pos++]);
        // Each byte adds seven bits; a clear top bit ends the length.
        length = length << 7 | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    return length <= data.size() - pos;
}

void readEsds(const QByteArray& esds, IsoAudioTrack& track)
{
    // The chain read here: the ES descriptor (tag 0x03), its optional fields, the decoder config
    // (tag 0x04) whose first byte is the object type, then the decoder-specific info (tag 0x05)
    // kept as audioSpecificConfig.
    int pos = 4; // version and flags
    int tag = 0;
    int length = 0;
    if (!readDescriptor(esds, pos, tag, length) || tag != 0x03 || length < 3)
        fail("the audio decoder configuration is malformed");
    const int esEnd = pos + length;
    pos += 2; // ES_ID
    const uchar flags = uchar(esds[pos++]);
    // The flag bits say which optional fields follow ES_ID: a 2-byte dependency ID, a URL led by
    // its length byte, and a 2-byte OCR ES ID.
    if (flags & 0x80)
        pos += 2;
    if (flags & 0x40 && pos < esEnd)
        pos += 1 + uchar(esds[pos]);
    if (flags & 0x20)
        pos += 2;
    if (pos > esEnd || !readDescriptor(esds, pos, tag, length) || tag != 0x04 || length < 13)
        fail("the audio decoder configuration is malformed");
    const int configEnd = pos + length;
    track.objectType = uchar(esds[pos]);
    // Skips the 13 fixed bytes of the decoder config to reach its sub-descriptors.
    pos += 13;
    // Sub-descriptors other than tag 0x05 are skipped; if none is found, audioSpecificConfig stays
    // empty.
    while (pos < configEnd) {
        if (!readDescriptor(esds, pos, tag, length))
            fail("the audio decoder configuration is malformed");
        if (tag == 0x05) {
            track.audioSpecificConfig = esds.mid(pos, length);
            break;
        }
        pos += length;
    }
}

// Object type, rate and channel configuration from an AudioSpecificConfig.
void readAudioSpecificConfig(IsoAudioTrack& track)
{
    static constexpr std::array<int, 13> rates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};
    const QByteArray& asc = track.audioSpecificConfig;
    int bit = 0;
    // Takes n bits most significant first from the running bit position, throwing past the end.
    auto bits = [&](int n) {
        quint32 value = 0;
        for (int i = 0; i < n; ++i, ++bit) {
            if (bit / 8 >= asc.size())
                fail("the audio specific configuration is cut short");
            value = value << 1 | ((uchar(asc[bit / 8]) >> (7 - bit % 8)) & 1);
        }
        return value;
    };
    // An empty config leaves the sample entry's rate and channels in place.
    if (asc.isEmpty())
        return;
    // Five bits of object type, six more when they read 31; they are only consumed to reach the
    // rate. Example: bytes 12 10 give type 2, rate index 4 (44100) and channel configuration 2.
    if (bits(5) == 31)
        bits(6);
    const quint32 rateIndex = bits(4);
    // Index 15 means the rate is written out in 24 bits; an index past the table keeps the sample
    // entry's rate.
    if (rateIndex == 15)
        track.sampleRate = int(bits(24));
    else if (rateIndex < rates.size())
        track.sampleRate = rates[rateIndex];
    // Configuration 0 keeps the sample entry's channel count; 7 stands for eight channels.
    if (const quint32 config = bits(4); config > 0)
        track.channels = config == 7 ? 8 : int(config);
}

void readSampleDescription(const File& file, const Box& stsd, IsoAudioTrack& track)
{
    // Only an mp4a entry goes on to channels, rate and decoder config; the AudioSpecificConfig
    // values then override the entry's own.
    const QByteArray data = readPayload(file, stsd);
    // Bytes 4–7 are the entry count, which must be at least one; only the first entry is read.
    if (data.size() < 8 || be32(reinterpret_cast<const uchar*>(data.constData() + 4)) < 1)
        fail("the audio has no sample description");
    // The first entry is a box inside the payload.
    const auto* p = reinterpret_cast<const uchar*>(data.constData());
    // The first entry's box header sits at payload offset 8: size there, type at 12.
    const qint64 entrySize = be32(p + 8);
    if (data.size() < 16 || entrySize < 8 || entrySize > data.size() - 8)
        fail("the audio sample description is cut short");
    track.sampleEntry = data.mid(12, 4);
    if (track.sampleEntry != "mp4a")
        return;
    const qint64 entryEnd = 8 + entrySize;
    // Sample entry, then the audio fields: version, channel count, 16.16 rate.
    if (entrySize < 36)
        fail("the audio sample description is cut short");
    // Payload offsets: version at 24, channel count at 32, and at 40 the 16.16 rate, whose integer
    // part is kept.
    const int version = int(quint32(p[24]) << 8 | p[25]);
    track.channels = int(quint32(p[32]) << 8 | p[33]);
    track.sampleRate = int(be32(p + 40) >> 16);
    // Child boxes start after the audio fields at 44; versions 1 and 2 add 16 and 36 bytes.
    qint64 children = 44 + (version == 1 ? 16 : version == 2 ? 36 : 0);
    bool haveEsds = false;
    while (children + 8 <= entryEnd) {
        const qint64 size = be32(p + children);
        if (size < 8 || children + size > entryEnd)
            fail("the audio sample description is malformed");
        if (data.mid(int(children) + 4, 4) == "esds") {
            readEsds(data.mid(int(children) + 8, int(size) - 8), track);
            haveEsds = true;
        }
        children += size;
    }
    if (!haveEsds)
        fail("the audio has no decoder configuration");
    readAudioSpecificConfig(track);
}

struct SampleTableBoxes {
    // chunkOffsets may be stco (32-bit offsets) or co64 (64-bit); walkSamples picks the width by
    // its type.
    std::optional<Box> stsd, stts, stsc, stsz, chunkOffsets; // stco or co64
    bool complete() const { return stsd && stts && stsc && stsz && chunkOffsets; }
};

struct MediaData {
    // The payload span of one mdat box; a file may have several.
    qint64 begin, end;
};

bool insideMediaData(const std::vector<MediaData>& data, qint64 offset, qint64 size)
{
    for (const MediaData& d : data) {
        // The sample must fit wholly in one mdat; size <= end - offset avoids overflow.
        if (offset >= d.begin && size <= d.end - offset)
            return true;
    }
    return false;
}

// Walks chunks, samples per chunk and sample sizes together: every sample must
// lie in the media data, and the tables must account for the same samples.
void walkSamples(const File& file, const SampleTableBoxes& boxes, const std::vector<MediaData>& mediaData,
                 IsoAudioTrack& track)
{
    // Read directly because stsz has a constant-size field before its count, unlike openTable's
    // layout.
    TableReader sizes(&file, boxes.stsz->payload, boxes.stsz->end);
    sizes.u32(); // version and flags
    // A nonzero constant size means no per-sample sizes follow.
    const quint32 constantSize = sizes.u32();
    const qint64 samples = sizes.u32();
    Table chunks = openTable(&file, *boxes.chunkOffsets);
    Table runs = openTable(&file, *boxes.stsc);
    track.sampleCount = samples;

    struct Run {
        qint64 firstChunk;
        qint64 samplesPerChunk;
    };
    const qint64 chunkCount = chunks.count;
    // A sentinel run past the last chunk, so the while below stops once the real runs are used up.
    const Run none{chunkCount + 1, 0};
    quint32 runsLeft = runs.count;
    auto nextRun = [&]() -> Run {
        if (runsLeft == 0)
            return none;
        --runsLeft;
        const Run run{runs.entries.u32(), runs.entries.u32()};
        runs.entries.u32(); // sample description index
        return run;
    };
    // stsc gives each run's first chunk, counted from 1. Example: runs {1,2} and {3,1} over four
    // chunks put 2, 2, 1 and 1 samples in them, six in all.
    Run current = nextRun();
    if (chunkCount > 0 && current.firstChunk != 1)
        fail("the sample-to-chunk table does not start at the first chunk");
    Run next = nextRun();
    qint64 index = 0;
    for (qint64 chunk = 1; chunk <= chunkCount; ++chunk) {
        // Takes every run starting at or before this chunk; first chunks must rise strictly.
        while (next.firstChunk <= chunk) {
            if (next.firstChunk <= current.firstChunk)
                fail("the sample-to-chunk table is out of order");
            current = next;
            next = nextRun();
        }
        // A chunk's samples lie back to back from its offset.
        qint64 offset = qint64(boxes.chunkOffsets->type == "co64" ? chunks.entries.u64() : chunks.entries.u32());
        for (qint64 k = 0; k < current.samplesPerChunk; ++k) {
            if (index >= samples)
                fail("the chunks hold more samples than the sample sizes list");
            const qint64 size = constantSize ? constantSize : sizes.u32();
            if (!insideMediaData(mediaData, offset, size))
                fail("a sample lies outside the media data");
            // With zero samples the first and last offsets keep their -1 defaults.
            if (index == 0) {
                track.firstSampleOffset = offset;
                track.firstSampleSize = size;
            }
            if (index == samples - 1) {
                track.lastSampleOffset = offset;
                track.lastSampleSize = size;
            }
            offset += size;
            ++index;
        }
    }
    if (index != samples)
        fail("the chunks hold fewer samples than the sample sizes list");
}

struct Durations {
    // Total samples and total duration in media-timescale ticks, from stts.
    qint64 samples = 0;
    qint64 ticks = 0;
};

// Far beyond any recording, and far from overflowing the sums below.
constexpr qint64 kMaxTicks = qint64(1) << 62;

Durations sumDurations(const File& file, const Box& stts)
{
    Table table = openTable(&file, stts);
    Durations d;
    for (quint32 i = 0; i < table.count; ++i) {
        const qint64 count = table.entries.u32();
        const qint64 delta = table.entries.u32();
        // Each sum is checked before it grows so neither can pass kMaxTicks; the tick check
        // divides instead of multiplying count by delta.
        if (count > kMaxTicks - d.samples)
            fail("the sample durations count more samples than any recording");
        d.samples += count;
        if (delta > 0 && count > (kMaxTicks - d.ticks) / delta)
            fail("the sample durations add up past any recording");
        d.ticks += count * delta;
    }
    return d;
}

void readAudioTrack(const File& file, const Box& trak, quint32 movieTimescale, const std::vector<MediaData>& mediaData,
                    IsoMediaSummary& summary)
{
    std::optional<Box> elst, mdhd;
    QByteArray handler;
    SampleTableBoxes stbl;
    forEachBox(file, trak.payload, trak.end, [&](const Box& box) {
        if (box.type == "edts") {
            forEachBox(file, box.payload, box.end, [&](const Box& b) {
                if (b.type == "elst")
                    elst = b;
            });
        } else if (box.type == "mdia") {
            forEachBox(file, box.payload, box.end, [&](const Box& b) {
                if (b.type == "mdhd")
                    mdhd = b;
                else if (b.type == "hdlr") {
                    const QByteArray h = readPayload(file, b);
                    // The handler type is at payload bytes 8–11, after version/flags and a
                    // pre-defined field.
                    handler = h.mid(8, 4);
                } else if (b.type == "minf") {
                    forEachBox(file, b.payload, b.end, [&](const Box& m) {
                        if (m.type != "stbl")
                            return;
                        forEachBox(file, m.payload, m.end, [&](const Box& s) {
                            if (s.type == "stsd")
                                stbl.stsd = s;
                            else if (s.type == "stts")
                                stbl.stts = s;
                            else if (s.type == "stsc")
                                stbl.stsc = s;
                            else if (s.type == "stsz")
                                stbl.stsz = s;
                            else if (s.type == "stco" || s.type == "co64")
                                stbl.chunkOffsets = s;
                        });
                    });
                }
            });
        }
    });
    if (handler != "soun")
        return;
    // Counted before the checks, so a broken audio track throws rather than being skipped.
    ++summary.audioTracks;
    if (!mdhd || !stbl.complete())
        fail("the audio track's sample tables are incomplete");

    IsoAudioTrack track;
    readSampleDescription(file, *stbl.stsd, track);

    const QByteArray header = readPayload(file, *mdhd);
    const auto* h = reinterpret_cast<const uchar*>(header.constData());
    // Version 1 widens the times to 64 bits: timescale at 20 and duration at 24, else 12 and 16.
    const bool long64 = header.size() >= 1 && h[0] == 1;
    if (header.size() < (long64 ? 32 : 20))
        fail("the media header is cut short");
    const quint32 mediaTimescale = be32(h + (long64 ? 20 : 12));
    const quint64 mediaDuration = long64 ? be64(h + 24) : be32(h + 16);
    if (mediaTimescale == 0)
        fail("the media header has no time scale");

    const Durations durations = sumDurations(file, *stbl.stts);
    walkSamples(file, stbl, mediaData, track);
    if (durations.samples != track.sampleCount)
        fail("the sample durations and sizes lists disagree");

    bool edited = false;
    // Edit lengths are in movie ticks and media times in media ticks; with no movie timescale the
    // list is ignored.
    if (elst && movieTimescale > 0) {
        Table edits = openTable(&file, *elst);
        qint64 movieTicks = 0;
        for (quint32 i = 0; i < edits.count; ++i) {
            const quint64 length = edits.version == 1 ? edits.entries.u64() : edits.entries.u32();
            // mediaTime is signed; a negative value marks an empty edit.
            const qint64 mediaTime = edits.version == 1 ? qint64(edits.entries.u64()) : qint32(edits.entries.u32());
            edits.entries.u32(); // rate
            if (length > quint64(kMaxTicks))
                fail("an edit lasts past any recording");
            qint64 segment = qint64(length);
            if (mediaTime >= 0) {
                // A zero length means the rest of the media.
                const double mediaTicks = segment > 0 ? double(segment) * mediaTimescale / movieTimescale
                                                      : double(durations.ticks - mediaTime);
                // The edit, in media ticks from mediaTime, must end within the samples, with one
                // tick of slack for rounding. Example: movie timescale 1000, media 48000, length
                // 2000 is 96000 media ticks.
                if (double(mediaTime) + mediaTicks > double(durations.ticks) + 1)
                    fail("an edit runs past the samples");
                // A zero-length edit takes the rest of the media, converted back to movie ticks.
                if (segment == 0) {
                    const double rest = std::max(0.0, mediaTicks) * movieTimescale / mediaTimescale;
                    if (rest > double(kMaxTicks))
                        fail("an edit lasts past any recording");
                    segment = qint64(rest);
                }
                edited = true;
            } // else an empty edit: a pause before the media
            // Empty edits add to the played duration too.
            if (segment > kMaxTicks - movieTicks)
                fail("the edits last past any recording");
            movieTicks += segment;
        }
        // The edit list sets the duration only when some edit maps media.
        if (edited)
            track.durationSeconds = double(movieTicks) / movieTimescale;
    }
    if (!edited) {
        // A zero or all-ones duration is taken as unknown, so the stts total is used.
        const bool known = mediaDuration > 0 && mediaDuration != (long64 ? ~0ULL : 0xFFFFFFFFULL);
        track.durationSeconds = double(known ? qint64(mediaDuration) : durations.ticks) / mediaTimescale;
    }
    // A later audio track replaces an earlier one; audioTracks keeps the count.
    summary.audio = track;
}

} // namespace

// Only the first box's type, bytes 4–7, is compared; an unreadable file or one under 8 bytes is
// false.
bool looksLikeIsoMedia(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(8);
    if (head.size() < 8)
        return false;
    static const QByteArray known[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pdin", "styp"};
    const QByteArray type = head.mid(4, 4);
    for (const QByteArray& k : known) {
        if (type == k)
            return true;
    }
    return false;
}

IsoMediaSummary readIsoMedia(const QString& path)
{
    const File file(path);
    std::optional<Box> moov;
    std::vector<MediaData> mediaData;
    // Every mdat is collected before tracks are read, so each sample can be checked against all of
    // them.
    forEachBox(file, 0, file.size(), [&](const Box& box) {
        if (box.type == "moov")
            moov = box;
        else if (box.type == "mdat")
            mediaData.push_back({box.payload, box.end});
    });
    if (!moov)
        fail("there is no movie box");

    quint32 movieTimescale = 0;
    std::vector<Box> tracks;
    // Tracks are read after the whole moov, so mvhd's timescale is known whatever the box order;
    // without mvhd it stays 0.
    forEachBox(file, moov->payload, moov->end, [&](const Box& box) {
        if (box.type == "mvhd") {
            const QByteArray header = readPayload(file, box);
            const auto* h = reinterpret_cast<const uchar*>(header.constData());
            const bool long64 = header.size() >= 1 && h[0] == 1;
            if (header.size() < (long64 ? 24 : 16))
                fail("the movie header is cut short");
            movieTimescale = be32(h + (long64 ? 20 : 12));
        } else if (box.type == "trak") {
            tracks.push_back(box);
        }
    });
    IsoMediaSummary summary;
    for (const Box& trak : tracks)
        readAudioTrack(file, trak, movieTimescale, mediaData, summary);
    return summary;
}

} // namespace kestrova
