/*
 * Streams AAC packets into an .m4a file in three stages. The constructor writes "ftyp" and an
 * "mdat" header whose 64-bit size is left at zero. writePacket appends each packet to "mdat"
 * through a write buffer and records its size, its duration run and, every 64 packets, a chunk
 * offset. finish builds "moov" with Boxes, splices the stored sizes into the gap left in its
 * "stsz", then patches the "mdat" size in place. Sample sizes stay in m_sizeBlock until it fills,
 * then move to an unnamed temporary file, so memory holds one block plus the chunk offsets; finish
 * must come last, and later calls do nothing.
 */
#include "recording/M4AWriter.h"

#include "recording/PlatformErrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Output is gathered up to this many bytes before one write call; a single piece at least this
// large bypasses the buffer.
constexpr qint64 kBufferSize = 256 * 1024;
// About 1.4 s of 48 kHz AAC per chunk: few chunk offsets, short seeks.
constexpr uint32_t kSamplesPerChunk = 64;
constexpr int kMdatHeaderSize = 16; // 64-bit size form

// Writes all of it, through interruptions and short writes.
void writeAll(int fd, const char* data, qint64 size, const QString& failure)
{
    // Loops because write may take fewer bytes than asked; EINTR is retried, and a zero return,
    // which would loop forever, is reported as EIO.
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw posixError(n < 0 ? errno : EIO, failure);
        done += n;
    }
}

// Big-endian box writer over a byte array.
class Boxes {
public:
    void u8(uint8_t v) { m_data.append(char(v)); }
    void u16(uint16_t v)
    {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u24(uint32_t v)
    {
        u8(uint8_t(v >> 16));
        u16(uint16_t(v));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void fourcc(const char* code) { m_data.append(code, 4); }
    void zeros(int n) { m_data.append(QByteArray(n, '\0')); }
    void bytes(const QByteArray& b) { m_data.append(b); }

    // Pushes where the size field starts and how many gap bytes were counted so far; the size goes
    // out as zero and end() patches it.
    void begin(const char* type)
    {
        m_open.push_back({m_data.size(), m_gapBytes});
        u32(0);
        fourcc(type);
    }
    // Room for bytes the caller writes itself, straight to the file, at this
    // point: counted in the sizes of the boxes around it, never held here.
    void gap(qint64 bytes)
    {
        // Only the latest gap position is kept; movieBox makes a single gap, in stsz.
        m_gapAt = m_data.size();
        m_gapBytes += bytes;
    }
    // A full box: version 0 and flags.
    void beginFull(const char* type, uint32_t flags = 0)
    {
        begin(type);
        u32(flags & 0xFFFFFF);
    }
    void end()
    {
        const auto [start, gapBefore] = m_open.back();
        m_open.pop_back();
        // The size is the bytes held since begin() plus the gap bytes added inside the box, so
        // enclosing boxes include the gap too. Example: 16 bytes held plus a 400-byte gap gives
        // 416.
        const uint32_t size = uint32_t(m_data.size() - start + (m_gapBytes - gapBefore));
        for (int i = 0; i < 4; ++i)
            m_data[start + i] = char(size >> (24 - 8 * i));
    }
    // An MPEG-4 descriptor with a one-byte length (ours are all short).
    void descriptor(uint8_t tag, const QByteArray& body)
    {
        u8(tag);
        u8(uint8_t(body.size()));
        bytes(body);
    }
    void matrix()
    {
        for (const uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
            u32(v);
    }

    const QByteArray& data() const { return m_data; }
    qsizetype gapAt() const { return m_gapAt; }

private:
    QByteArray m_data;
    std::vector<std::pair<qsizetype, qint64>> m_open;
    qsizetype m_gapAt = -1;
    qint64 m_gapBytes = 0;
};

} // namespace

M4AWriter::M4AWriter(const QString& path, AudioConfig config, qsizetype sizeBlockBytes)
    : m_path(path)
    , m_config(std::move(config))
    , m_sizeBlockBytes(std::max<qsizetype>(4, sizeBlockBytes / 4 * 4))
{
    m_sizeBlock.reserve(m_sizeBlockBytes);
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fd < 0)
        throw posixError(errno, QStringLiteral("Cannot create %1").arg(path));
    // A call's audio is for its user alone, like the notes, whatever the umask
    // or the mode of a file this replaces.
    ::fchmod(m_fd, 0600);
    m_buffer.reserve(kBufferSize);

    Boxes header;
    // ftyp is an 8-byte header, the major brand, a 32-bit version field and three compatible
    // brands, 28 bytes in all, so m_mdatStart is 28.
    header.begin("ftyp");
    header.fourcc("M4A ");
    header.u32(0x200);
    for (const char* brand : {"M4A ", "isom", "iso2"})
        header.fourcc(brand);
    header.end();
    // Chunk offsets and the size patch in finish() are counted from this offset.
    m_mdatStart = header.data().size();
    header.u32(1); // the size follows as 64 bits, filled in by finish()
    header.fourcc("mdat");
    header.u64(0);
    // Goes through the buffer like the packets, so the header reaches the file ahead of any packet
    // data.
    write(header.data().constData(), header.data().size());
}

M4AWriter::~M4AWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_sizesFd >= 0)
        ::close(m_sizesFd);
}

void M4AWriter::spillSizes()
{
    if (m_sizesFd < 0) {
        // Unnamed, so nothing is left behind whatever happens to the process:
        // beside the output first (same disk), else the temporary folder.
        const QByteArray folder = QFile::encodeName(QFileInfo(m_path).absolutePath());
        m_sizesFd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (m_sizesFd < 0)
            m_sizesFd = ::open(QFile::encodeName(QDir::tempPath()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // Throws with the errno of the second attempt when neither folder accepts an unnamed file.
        if (m_sizesFd < 0)
            throw posixError(errno, QStringLiteral("Cannot create the index of %1").arg(m_path));
    }
    // Each spill appends at the end of the unnamed file, so it holds the sizes in packet order,
    // ahead of whatever is still in m_sizeBlock.
    writeAll(m_sizesFd, m_sizeBlock.constData(), m_sizeBlock.size(), QStringLiteral("Cannot write the index of %1").arg(m_path));
    m_sizeBlock.clear();
}

void M4AWriter::copySpilledSizes()
{
    if (m_sizesFd < 0)
        return;
    // Spilling left the position at the end; reading starts again from the first size.
    if (::lseek(m_sizesFd, 0, SEEK_SET) != 0)
        throw posixError(errno, QStringLiteral("Cannot read the index of %1").arg(m_path));
    char block[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(m_sizesFd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw posixError(errno, QStringLiteral("Cannot read the index of %1").arg(m_path));
        if (n == 0)
            break;
        // Copies go through write(), so they land right after the part of moov already buffered.
        write(block, n);
    }
}

void M4AWriter::write(const char* data, qint64 size)
{
    // Flushing first keeps bytes in order when the next piece does not fit, including before a
    // direct write. Example: 200 KiB buffered plus 100 KiB to write flushes the 200 KiB, then
    // buffers the 100 KiB.
    if (m_buffer.size() + size > kBufferSize)
        flush();
    if (size >= kBufferSize) {
        writeAll(m_fd, data, size, QStringLiteral("Cannot write %1").arg(m_path));
        return;
    }
    m_buffer.append(data, size);
}

void M4AWriter::flush()
{
    writeAll(m_fd, m_buffer.constData(), m_buffer.size(), QStringLiteral("Cannot write %1").arg(m_path));
    m_buffer.clear();
}

void M4AWriter::writePacket(const uint8_t* data, int size, qint64 durationSamples)
{
    // An empty packet adds nothing: no size entry, no sample, no duration.
    if (size <= 0)
        return;
    // A chunk starts at every 64th packet; mdat data is contiguous, so its offset is the mdat
    // start plus the 16-byte header plus the bytes before it. Example: the first packet lands at
    // 28 + 16 + 0 = 44.
    if (m_sampleCount % kSamplesPerChunk == 0)
        m_chunkOffsets.push_back(uint64_t(m_mdatStart + kMdatHeaderSize + m_dataBytes));
    write(reinterpret_cast<const char*>(data), size);
    const char bigEndian[4] = {char(uint32_t(size) >> 24), char(uint32_t(size) >> 16), char(uint32_t(size) >> 8),
                               char(uint32_t(size))};
    m_sizeBlock.append(bigEndian, 4);
    // Spills once the block reaches its limit; the default 64 KiB holds 16384 sizes.
    if (m_sizeBlock.size() >= m_sizeBlockBytes)
        spillSizes();
    ++m_sampleCount;
    m_largestPacket = std::max(m_largestPacket, uint32_t(size));
    m_dataBytes += size;
    // A missing or non-positive duration counts as 1024 samples.
    const uint32_t duration = uint32_t(durationSamples > 0 ? durationSamples : 1024);
    m_mediaSamples += duration;
    // Run-length coding for stts: durations 1024, 1024, 1024, 512 become (3, 1024) and (1, 512).
    if (!m_durations.empty() && m_durations.back().second == duration)
        ++m_durations.back().first;
    else
        m_durations.emplace_back(1, duration);
}

void M4AWriter::finish(qint64 playableSamples)
{
    // A second call returns at once, since the descriptor is already closed by then.
    if (m_finished)
        return;
    // The sample sizes, the one large table, go from the index straight to
    // the file instead of through the box being built.
    const QByteArray movie = movieBox(playableSamples);
    const qsizetype gapAt = m_stszGapAt;
    // Writes the moov bytes before the gap, then the spilled sizes, then the sizes still held,
    // then the rest of moov; together they match the size end() counted with the gap.
    write(movie.constData(), gapAt);
    copySpilledSizes();
    write(m_sizeBlock.constData(), m_sizeBlock.size());
    write(movie.constData() + gapAt, movie.size() - gapAt);
    flush();
    // mdat ends where moov begins, so its size is its 16-byte header plus every packet byte.
    const uint64_t mdatSize = uint64_t(kMdatHeaderSize + m_dataBytes);
    unsigned char size[8];
    for (int i = 0; i < 8; ++i)
        size[i] = static_cast<unsigned char>(mdatSize >> (56 - 8 * i));
    // pwrite leaves the file position alone; offset 8 skips the 32-bit size of 1 and the type to
    // reach the 64-bit size field.
    if (::pwrite(m_fd, size, sizeof size, m_mdatStart + 8) != ssize_t(sizeof size))
        throw posixError(errno, QStringLiteral("Cannot write %1").arg(m_path));
    // A failing close is thrown as a write error; the descriptor is dropped either way, so the
    // destructor does not close it again.
    if (::close(m_fd) != 0) {
        m_fd = -1;
        throw posixError(errno, QStringLiteral("Cannot write %1").arg(m_path));
    }
    m_fd = -1;
    m_finished = true;
}

QByteArray M4AWriter::movieBox(qint64 playableSamples)
{
    // Times are in samples; 32-bit fields hold more than a day at 48 kHz.
    const uint32_t rate = uint32_t(m_config.sampleRate);
    const uint32_t media = uint32_t(m_mediaSamples);
    // Priming is kept within the media, and the playable length within what follows it. Example:
    // 47 packets of 1024 give 48128 samples; with 1024 priming, a request for 48000 becomes 47104.
    const uint32_t priming = uint32_t(std::clamp<qint64>(m_config.primingSamples, 0, m_mediaSamples));
    const uint32_t playable = uint32_t(std::clamp<qint64>(playableSamples, 0, m_mediaSamples - priming));
    const uint32_t sampleCount = uint32_t(m_sampleCount);
    const double seconds = rate > 0 ? double(playable) / rate : 0;
    // Bytes over playable seconds, e.g. 240000 bytes over 10 s gives 192000 bit/s; with no
    // playable audio, the configured rate is used.
    const uint32_t averageBitRate = seconds > 0 ? uint32_t(double(m_dataBytes) * 8 / seconds) : uint32_t(m_config.bitRate);

    Boxes b;
    b.begin("moov");

    // mvhd, tkhd and elst take the playable length as duration, while mdhd holds every media
    // sample, priming and padding included.
    b.beginFull("mvhd");
    b.u32(0);
    b.u32(0);
    b.u32(rate);
    b.u32(playable);
    b.u32(0x00010000);
    b.u16(0x0100);
    b.zeros(10);
    b.matrix();
    b.zeros(24);
    b.u32(2);
    b.end();

    b.begin("trak");
    b.beginFull("tkhd", 0x3);
    b.u32(0);
    b.u32(0);
    b.u32(1);
    b.u32(0);
    b.u32(playable);
    b.zeros(8);
    b.u16(0);
    b.u16(1);
    b.u16(0x0100);
    b.u16(0);
    b.matrix();
    b.u32(0);
    b.u32(0);
    b.end();

    // The encoder's priming samples are skipped on playback.
    b.begin("edts");
    b.beginFull("elst");
    b.u32(1);
    // One entry: `playable` samples from media time `priming` at rate 1.0, so the final padding
    // after them is not played either.
    b.u32(playable);
    b.u32(priming);
    b.u16(1);
    b.u16(0);
    b.end();
    b.end();

    b.begin("mdia");
    b.beginFull("mdhd");
    b.u32(0);
    b.u32(0);
    b.u32(rate);
    b.u32(media);
    b.u16(0x55C4); // "und"
    b.u16(0);
    b.end();
    b.beginFull("hdlr");
    b.u32(0);
    b.fourcc("soun");
    b.zeros(12);
    b.bytes(QByteArrayLiteral("SoundHandler"));
    b.u8(0);
    b.end();

    b.begin("minf");
    b.beginFull("smhd");
    b.u32(0);
    b.end();
    b.begin("dinf");
    b.beginFull("dref");
    b.u32(1);
    b.beginFull("url ", 0x1);
    b.end();
    b.end();
    b.end();

    b.begin("stbl");
    b.beginFull("stsd");
    b.u32(1);
    b.begin("mp4a");
    b.zeros(6);
    b.u16(1);
    b.zeros(8);
    b.u16(uint16_t(m_config.channels));
    b.u16(16);
    b.u16(0);
    b.u16(0);
    // The rate goes in as 16.16 fixed point, which only holds rates up to 65535; 48000 << 16 fits
    // in 32 bits, and higher rates write 0.
    b.u32(rate <= 0xFFFF ? rate << 16 : 0);
    b.beginFull("esds");
    {
        Boxes config;
        config.u8(0x40); // MPEG-4 audio
        config.u8(0x15); // audio stream
        // The buffer size is the largest packet, and the maximum bit rate is never below the
        // configured one.
        config.u24(m_largestPacket);
        config.u32(std::max<uint32_t>(averageBitRate, uint32_t(m_config.bitRate)));
        config.u32(averageBitRate);
        config.descriptor(0x05, m_config.audioSpecificConfig);
        // Nesting: the ES descriptor (0x03) holds ES_ID 1, the decoder config (0x04) with the
        // extradata (0x05) inside, then the sync-layer descriptor (0x06).
        Boxes es;
        es.u16(1);
        es.u8(0);
        es.descriptor(0x04, config.data());
        es.descriptor(0x06, QByteArray(1, '\x02'));
        b.descriptor(0x03, es.data());
    }
    b.end();
    b.end();
    b.end();

    b.beginFull("stts");
    b.u32(uint32_t(m_durations.size()));
    for (const auto& [count, duration] : m_durations) {
        b.u32(count);
        b.u32(duration);
    }
    b.end();

    // Packets fill chunks of 64 with one shorter last chunk, so stsc needs at most two entries.
    // Example: 150 packets give (chunk 1, 64 each) and (chunk 3, 22).
    const uint32_t fullChunks = sampleCount / kSamplesPerChunk;
    const uint32_t rest = sampleCount % kSamplesPerChunk;
    b.beginFull("stsc");
    b.u32((fullChunks > 0 ? 1 : 0) + (rest > 0 ? 1 : 0));
    if (fullChunks > 0) {
        b.u32(1);
        b.u32(kSamplesPerChunk);
        b.u32(1);
    }
    if (rest > 0) {
        b.u32(fullChunks + 1);
        b.u32(rest);
        b.u32(1);
    }
    b.end();

    b.beginFull("stsz");
    // A sample size of 0 means each sample's size is listed; the 4-byte entries are reserved as a
    // gap and written by finish().
    b.u32(0);
    b.u32(sampleCount);
    b.gap(qint64(sampleCount) * 4);
    m_stszGapAt = b.gapAt();
    b.end();

    b.beginFull("co64");
    // The count matches m_chunkOffsets, which gains one offset at every 64th packet, so 150
    // packets give 3.
    b.u32(fullChunks + (rest > 0 ? 1 : 0));
    for (const uint64_t offset : m_chunkOffsets)
        b.u64(offset);
    b.end();

    b.end(); // stbl
    b.end(); // minf
    b.end(); // mdia
    b.end(); // trak
    b.end(); // moov
    return b.data();
}

} // namespace kestrova
