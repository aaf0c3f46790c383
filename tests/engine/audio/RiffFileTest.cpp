// Signed RIFF/WAVE files: the layout, other tools as peers (sox, ffmpeg,
// python3 and openssl for the identity), every refusal of a damaged file
// with its reason, and saves that never destroy what was there.

#include "engine/audio/RiffFile.hpp"

#include "crypto/LiteralVerifier.hpp"
#include "crypto/Signatures.hpp"
#include "crypto/SigningInterfaces.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using TestSupport::readBytes;
using TestSupport::readFile;
using TestSupport::runCommand;

// Signer and verifier over the crypto layer, as the timeline and the engine
// interface provide them.
class TestSigner : public ISigner
{
public:
    // Passes both PEM texts on and returns whether the crypto signer took them. _error stays as it
    // was, so the result of start has to be checked on its own.
    bool start(const char* certificatePem, const char* privateKeyPem) override
    {
        return _signer.initialize(certificatePem, privateKeyPem);
    }
    void reset() override { _signer.reset(); }
    // The order inside the expression matters: once _error is set, the short circuit keeps further
    // data from reaching _signer, and a later good step cannot clear the failure.
    void update(const void* data, size_t length) override { _error = _error || !_signer.update(data, length); }
    void finish() override { _error = _error || !_signer.finalize(); }
    bool hasError() override { return _error; }
    // After a failed step the certificate and the signature are both null, so a half-made
    // signature is not handed out as a finished one.
    const char* getCertificatePem() override { return _error ? nullptr : _signer.getCertificatePem(); }
    const char* getSignatureHex() override { return _error ? nullptr : _signer.getSignatureHex(); }

private:
    // Sticky for the life of the object: neither start nor reset clears it. Each test therefore
    // makes a new signer for each file or case.
    bool _error = false;
    Crypto::Signer _signer;
};

using TestVerifier = Crypto::LiteralVerifier;

// A signer that has nothing to sign with.
class EmptySigner : public TestSigner
{
public:
    // Everything else is inherited, so start succeeds and hasError stays false. Only the empty
    // text can make a save fail, which is the path FailedSavesLeaveWhatWasThere needs.
    const char* getCertificatePem() override { return ""; }
};

// count is the total number of samples over all channels, not the number of frames, so half a
// second of stereo at 16 kHz takes 16000.
std::vector<int16_t> sine(size_t count, int channels)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // The integer division gives the frame and the remainder gives the channel, so the
        // channels of a frame share one sine value and differ by 100, which makes swapped channels
        // show. In stereo, i = 5 is frame 2, channel 1: 12000 * sin(0.1) + 100 = 1298 after
        // truncation. The peak of 12100 stays well inside int16_t.
        samples[i] = static_cast<int16_t>(12000.0 * std::sin(0.05 * static_cast<double>(i / channels)) +
                                          (i % channels) * 100);
    }
    return samples;
}

// Nothing is checked here: the caller must know that four bytes exist from at onwards. findChunk
// does so with its loop condition.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at)
{
    // The top byte is made unsigned before the shift, because a byte of 0x80 or more shifted by 24
    // would not fit an int. The three lower bytes fit one as they are.
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Overwrites four bytes that must already exist; the vector does not grow. Callers resize first or
// patch a field that is there.
void putLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        // The lowest byte goes first: 0x12345678 is stored as 78 56 34 12.
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A chunk of the id around body (size field as given, no pad).
std::vector<uint8_t> chunkBytes(const char* id, const std::vector<uint8_t>& body)
{
    // Takes exactly four characters of the id and leaves out its NUL, so ids shorter than four
    // must carry their space, as "fmt " does.
    std::vector<uint8_t> out(id, id + 4);
    // Makes room for the size field behind the id, which putLe32 then fills in place.
    out.resize(8);
    putLe32(out, 4, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// bytes with more appended and the RIFF size put right.
std::vector<uint8_t> appended(std::vector<uint8_t> bytes, const std::vector<uint8_t>& more)
{
    // bytes is a copy, so the caller's base file stays intact and can serve the next case.
    bytes.insert(bytes.end(), more.begin(), more.end());
    // The RIFF size counts what follows its own field, so the id and the size, eight bytes, are
    // left out. Without this update a test of some other refusal would stop at the size mismatch
    // instead.
    putLe32(bytes, 4, static_cast<uint32_t>(bytes.size() - 8));
    return bytes;
}

// The offset of the first chunk with the id, or 0.
size_t findChunk(const std::vector<uint8_t>& bytes, const char* id)
{
    // Starts behind "RIFF", the size and "WAVE", which is why 0 can mean not found. The step adds
    // no pad byte, so this walks files whose chunk sizes count their padding, as our writer's do:
    // a "json" chunk at 12 with size 12 leads to 12 + 8 + 12 = 32. The condition keeps both the id
    // and the size field inside the buffer.
    for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + le32(bytes, at + 4)) {
        if (std::memcmp(bytes.data() + at, id, 4) == 0) {
            return at;
        }
    }
    return 0;
}

// Names come in the order readdir gives them, which is not sorted, so a caller expecting several
// has to sort. A folder that cannot be opened gives an empty list.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str()); dir != nullptr) {
        while (dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// Runs body in a child process and returns its exit status.
int inChild(const std::function<int()>& body)
{
    // A process of its own is needed because the bodies change the signal handling, the file size
    // limit or the user, and none of that may reach the tests that follow.
    pid_t pid = ::fork();
    // The child leaves by _exit, so it neither runs on into the remaining tests nor runs the exit
    // handlers it inherited from the parent.
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no exit status can equal, so a crash is not taken
    // for the 0 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds two identities shared by the whole suite and a folder for each test. gtest builds a new
// fixture object per test, so _dir starts empty each time, while the static _keys lives from
// SetUpTestSuite to TearDownTestSuite.
class RiffFileTest : public ::testing::Test
{
protected:
    // One identity for the suite, made by openssl.
    static void SetUpTestSuite()
    {
        // Without openssl _keys stays null, and certificate() and key() would then dereference it.
        // SetUp therefore asks for the program again before each test.
        if (!TestSupport::haveProgram("openssl")) {
            return;
        }
        _keys = new TestSupport::TempDir();
        // "a" signs every signed file here; "b" only supplies a valid certificate that does not
        // belong to the signature.
        for (const char* name : {"a", "b"}) {
            // -nodes leaves the private key unencrypted, since start has no parameter for a
            // passphrase.
            std::string command = std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                              "-days 2 -subj /CN=riff-") +
                                  name + " -keyout " + _keys->file(std::string(name) + ".key") + " -out " +
                                  _keys->file(std::string(name) + ".pem") + " 2>/dev/null";
            ASSERT_EQ(0, runCommand(command));
        }
    }
    static void TearDownTestSuite()
    {
        // Deleting is harmless when openssl was absent and _keys is still null.
        delete _keys;
        _keys = nullptr;
    }

    void SetUp() override { CORVEL_REQUIRE_PROGRAM("openssl"); }

    static std::string certificate(const char* name) { return readFile(_keys->file(std::string(name) + ".pem")); }
    static std::string key(const char* name) { return readFile(_keys->file(std::string(name) + ".key")); }

    // Writes a signed file and returns its bytes.
    std::vector<uint8_t> writeSigned(const std::string& path, const std::vector<int16_t>& samples, int channels,
                                     const char* json)
    {
        // The checks in this helper are EXPECT and not ASSERT because a function that returns a
        // value cannot use gtest's fatal assertions. After a failure it goes on, and the caller
        // sees whatever bytes the path holds.
        TestSigner signer;
        EXPECT_TRUE(signer.start(certificate("a").c_str(), key("a").c_str()));
        EXPECT_TRUE(
            RiffUtils::writeRiff(path.c_str(), channels, 16000, samples.data(), samples.size(), json, &signer));
        return readBytes(path);
    }

    // Asks for no output at all, so the result depends only on whether the file is accepted with a
    // verifier present. Each call makes a new verifier, so nothing carries over from the file
    // before.
    static bool verify(const std::string& path)
    {
        TestVerifier verifier;
        return RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false,
                                   nullptr, nullptr);
    }

    static TestSupport::TempDir* _keys;
    TestSupport::TempDir _dir;
};

TestSupport::TempDir* RiffFileTest::_keys = nullptr;

TEST_F(RiffFileTest, LayoutPadsEveryChunkToAnEvenCountedSize)
{
    // Mono, 8000 samples, no JSON, no signer: 12 + 24 + 8 + 16000 bytes.
    std::vector<int16_t> mono = sine(8000, 1);
    // With neither a JSON text nor a signer, only the header, the format and the data are written,
    // which makes the size exact: 12 + 24 + 8 + 16000 = 16044.
    ASSERT_TRUE(RiffUtils::writeRiff(_dir.file("mono.wav").c_str(), 1, 8000, mono.data(), mono.size(), nullptr,
                                     nullptr));
    std::vector<uint8_t> bytes = readBytes(_dir.file("mono.wav"));
    ASSERT_EQ(16044u, bytes.size());
    EXPECT_EQ(bytes.size() - 8, le32(bytes, 4));

    // Stereo with a 10-character JSON text: "json" holds 10 + NUL + pad = 12.
    std::vector<int16_t> stereo = sine(200, 2);
    ASSERT_TRUE(RiffUtils::writeRiff(_dir.file("stereo.wav").c_str(), 2, 22050, stereo.data(), stereo.size(),
                                     "0123456789", nullptr));
    bytes = readBytes(_dir.file("stereo.wav"));
    size_t json = findChunk(bytes, "json");
    // The description comes first, directly behind the 12-byte header.
    ASSERT_EQ(12u, json);
    EXPECT_EQ(12u, le32(bytes, json + 4));
    // The body starts 8 bytes into the chunk, so the ten characters fill 0 to 9, the NUL is at 10
    // and the pad at 11.
    EXPECT_EQ(0, bytes[json + 8 + 10]);
    EXPECT_EQ(0, bytes[json + 8 + 11]);
    size_t format = findChunk(bytes, "fmt ");
    ASSERT_NE(0u, format);
    // Offsets count from the chunk's id: 8 bytes of header, then 8 into the body. Two channels of
    // two bytes make 4 bytes a frame, so the rate is 22050 * 4 = 88200.
    EXPECT_EQ(22050u * 4, le32(bytes, format + 16));        // byte rate
    EXPECT_EQ(4u, bytes[format + 20] | (bytes[format + 21] << 8));  // block align

    // Signed: the "sig " chunk holds the hex text, its NUL and the pad.
    bytes = writeSigned(_dir.file("signed.wav"), stereo, 2, nullptr);
    size_t sig = findChunk(bytes, "sig ");
    ASSERT_NE(0u, sig);
    // Building the string from a bare pointer stops at the first NUL, so hex holds the text
    // without its terminator and padding.
    std::string hex(reinterpret_cast<const char*>(bytes.data() + sig + 8));
    // The last term adds the pad when the text and its NUL make an odd number: 140 characters give
    // 140 + 1 + 1 = 142, while 141 would give 141 + 1 + 0 = 142.
    EXPECT_EQ(hex.size() + 1 + ((hex.size() + 1) & 1), le32(bytes, sig + 4));
    // The signature chunk ends exactly where the file ends, so it is the last one.
    EXPECT_EQ(sig + 8 + le32(bytes, sig + 4), bytes.size());
}

TEST_F(RiffFileTest, OurFilesPlayInSoxAndFfmpeg)
{
    CORVEL_REQUIRE_PROGRAM("soxi");
    CORVEL_REQUIRE_PROGRAM("ffprobe");
    struct Case
    {
        const char* name;
        int channels;
        int rate;
        size_t frames;
        bool signedWithJson;
    };
    // The second case adds the "json", "cert" and "sig " chunks, which other tools have to step
    // over to reach the audio. Its text has 14 characters, so with the NUL it is 15 and needs a
    // pad byte as well.
    for (const Case& c : {Case{"plain.wav", 1, 8000, 8000, false}, Case{"signed.wav", 2, 16000, 4000, true}}) {
        SCOPED_TRACE(c.name);
        std::string path = _dir.file(c.name);
        // The case counts frames while sine and writeRiff count samples: 4000 stereo frames are
        // 8000 samples.
        std::vector<int16_t> samples = sine(c.frames * c.channels, c.channels);
        TestSigner signer;
        ASSERT_TRUE(signer.start(certificate("a").c_str(), key("a").c_str()));
        ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), c.channels, c.rate, samples.data(), samples.size(),
                                         c.signedWithJson ? "{\"note\":\"odd\"}" : nullptr,
                                         c.signedWithJson ? &signer : nullptr));
        std::string rate;
        std::string channels;
        std::string frames;
        ASSERT_EQ(0, runCommand("soxi -r '" + path + "'", &rate));
        EXPECT_EQ(std::to_string(c.rate), TestSupport::trim(rate));
        ASSERT_EQ(0, runCommand("soxi -c '" + path + "'", &channels));
        EXPECT_EQ(std::to_string(c.channels), TestSupport::trim(channels));
        // soxi -s reports samples per channel, so it is compared with the frames and not with
        // samples.size().
        ASSERT_EQ(0, runCommand("soxi -s '" + path + "'", &frames));
        EXPECT_EQ(std::to_string(c.frames), TestSupport::trim(frames));
        // sox decodes every sample as written.
        ASSERT_EQ(0, runCommand("sox '" + path + "' -t raw -e signed-integer -b 16 -L '" + path + ".raw'"));
        std::vector<uint8_t> raw = readBytes(path + ".raw");
        ASSERT_EQ(samples.size() * 2, raw.size());
        // sox writes little-endian with -L, and the samples are compared as they lie in memory, so
        // this check expects a little-endian host.
        EXPECT_EQ(0, std::memcmp(raw.data(), samples.data(), raw.size()));

        std::string probe;
        // duration_ts is in units of the stream's time base, which for WAV is one sample period,
        // so it equals the number of frames.
        ASSERT_EQ(0, runCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
                                "-of default=noprint_wrappers=1 '" +
                                    path + "'",
                                &probe));
        const std::string& out = probe;
        EXPECT_NE(std::string::npos, out.find("codec_name=pcm_s16le")) << out;
        EXPECT_NE(std::string::npos, out.find("sample_rate=" + std::to_string(c.rate))) << out;
        EXPECT_NE(std::string::npos, out.find("channels=" + std::to_string(c.channels))) << out;
        EXPECT_NE(std::string::npos, out.find("duration_ts=" + std::to_string(c.frames))) << out;
    }
}

TEST_F(RiffFileTest, FilesOfOtherToolsRead)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    CORVEL_REQUIRE_PROGRAM("python3");
    // sox: stereo 16 kHz, 0.5 s.
    std::string soxFile = _dir.file("sox.wav");
    ASSERT_EQ(0, runCommand("sox -n -r 16000 -c 2 -b 16 -e signed-integer '" + soxFile +
                            "' synth 0.5 sine 440 sine 660 2>/dev/null"));
    // sox decodes its own file to raw samples, which gives a reference that owes nothing to our
    // reader.
    ASSERT_EQ(0, runCommand("sox '" + soxFile + "' -t raw -e signed-integer -b 16 -L '" + soxFile + ".raw'"));
    // python3: mono 8 kHz with a LIST chunk of 13 bytes before the data, its
    // pad byte not counted in its size, as the RIFF rule has it.
    std::string pythonFile = _dir.file("python.wav");
    // The LIST body is 4 + 4 + 4 + 5 = 17 bytes, and the zero byte behind it lies outside the size
    // field. A reader that skipped only the 17 counted bytes would look for the "data" header one
    // byte too early. The script also writes the bare samples to a .raw file, as the reference for
    // the comparison below.
    std::string script = "import struct,sys\n"
                         "samples=[(i*37)%2000-1000 for i in range(801)]\n"
                         "data=struct.pack('<%dh'%len(samples),*samples)\n"
                         "fmt=struct.pack('<HHIIHH',1,1,8000,16000,2,16)\n"
                         "info=b'INFOISFT\\x05\\x00\\x00\\x00abcd\\x00'\n"
                         "body=b'WAVE'+b'fmt '+struct.pack('<I',16)+fmt+b'LIST'+struct.pack('<I',len(info))+info+b'\\x00'"
                         "+b'data'+struct.pack('<I',len(data))+data\n"
                         "open(sys.argv[1],'wb').write(b'RIFF'+struct.pack('<I',len(body))+body)\n"
                         "open(sys.argv[1]+'.raw','wb').write(data)\n";
    TestSupport::writeFile(_dir.file("make.py"), script);
    ASSERT_EQ(0, runCommand("python3 " + _dir.file("make.py") + " '" + pythonFile + "'"));

    struct Case
    {
        std::string path;
        int channels;
        int rate;
    };
    for (const Case& c : {Case{soxFile, 2, 16000}, Case{pythonFile, 1, 8000}}) {
        SCOPED_TRACE(c.path);
        CapturingLogger log;
        int32_t channels = 0;
        int32_t rate = 0;
        std::vector<int16_t> samples;
        size_t count = 0;
        ASSERT_TRUE(RiffUtils::readRiff(c.path.c_str(), &channels, &rate, &samples, &count, nullptr, nullptr, false,
                                        nullptr, nullptr));
        EXPECT_EQ(c.channels, channels);
        EXPECT_EQ(c.rate, rate);
        std::vector<uint8_t> raw = readBytes(c.path + ".raw");
        // count covers all channels: half a second of stereo at 16 kHz is 16000 samples, or 32000
        // raw bytes.
        ASSERT_EQ(raw.size() / 2, count);
        ASSERT_EQ(count, samples.size());
        EXPECT_EQ(0, std::memcmp(raw.data(), samples.data(), raw.size()));
    }
}

TEST_F(RiffFileTest, SignedFileVerifiesAndEveryDamageIsRefusedWithItsReason)
{
    std::vector<int16_t> samples = sine(16000, 2);
    const std::string good = _dir.file("good.wav");
    const std::vector<uint8_t> bytes = writeSigned(good, samples, 2, "{\"a\":1}");
    ASSERT_TRUE(verify(good));
    // Without a verifier a signed file reads as any other.
    std::string certificate;
    std::string signature;
    // No verifier is passed, yet the certificate and signature texts still come out. Getting them
    // says nothing about whether the signature holds.
    ASSERT_TRUE(RiffUtils::readRiff(good.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                                    &certificate, &signature));
    // The qualified name is needed because the local string certificate hides the fixture's
    // function of the same name.
    EXPECT_EQ(RiffFileTest::certificate("a"), certificate);
    EXPECT_FALSE(signature.empty());

    // These offsets belong to the undamaged bytes, and the damage functions capture them by
    // reference. They are right for every case because each one starts from a new copy of those
    // bytes.
    const size_t data = findChunk(bytes, "data");
    const size_t sig = findChunk(bytes, "sig ");
    const size_t cert = findChunk(bytes, "cert");
    ASSERT_NE(0u, data);
    ASSERT_NE(0u, sig);
    ASSERT_NE(0u, cert);
    const std::string other = RiffFileTest::certificate("b");
    struct Case
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string reason;  // "%s" stands for the path
        // The layout itself is broken: even a read without a verifier
        // refuses it, with this reason (a verifier fails it earlier, on the
        // certificate it can no longer find).
        bool layout = false;
    };
    // Apart from the cases that are about sizes, each damage keeps the file's length consistent,
    // so the read gets as far as the check being tested and does not stop at an earlier one.
    const std::vector<Case> cases = {
        {"one audio byte", [&](std::vector<uint8_t>& b) { b[data + 8 + 1000] ^= 0x01; },
         "'%s' failed signature verification!"},
        {"one signature byte",
         [&](std::vector<uint8_t>& b) { b[sig + 8 + 10] = b[sig + 8 + 10] == 'A' ? 'B' : 'A'; },
         "'%s' failed signature verification!"},
        {"another signer's certificate",
         [&](std::vector<uint8_t>& b) {
             // The signature chunk is saved first, since cutting the file at "cert" removes it
             // too. It goes back unchanged behind the other certificate, so the file stays well
             // formed and only the match between key and signature is broken.
             std::vector<uint8_t> signature(b.begin() + sig, b.end());
             std::vector<uint8_t> pem(other.begin(), other.end());
             // Adds the NUL and, where needed, a pad so that the size is even: 600 characters
             // become 602, and 601 become 602 as well.
             pem.resize(pem.size() + 1 + ((pem.size() + 1) & 1), 0);
             b.resize(cert);
             b = appended(appended(b, chunkBytes("cert", pem)), signature);
         },
         "'%s' failed signature verification!"},
        {"truncated chunk",
         [&](std::vector<uint8_t>& b) {
             // Leaves 100 of the 32000 audio bytes while the "data" header still claims them all.
             // The RIFF size is then corrected, so the chunk's length is what gets refused and not
             // the size of the whole file.
             b.resize(data + 8 + 100);
             putLe32(b, 4, static_cast<uint32_t>(b.size() - 8));
         },
         "corruption detected in '%s'", true},
        {"chunk length past the end", [&](std::vector<uint8_t>& b) { putLe32(b, data + 4, 0xFFFFFFF0u); },
         "corruption detected in '%s'", true},
        {"RIFF size one short", [&](std::vector<uint8_t>& b) { putLe32(b, 4, le32(b, 4) - 1); },
         "'%s' has mismatched sizing remainingBytes=" + std::to_string(bytes.size() - 8) +
             ", chunk.size=" + std::to_string(bytes.size() - 9),
         true},
        {"no signature chunk", [&](std::vector<uint8_t>& b) { std::memcpy(b.data() + sig, "xsig", 4); },
         "cannot verify '%s' as it has no signature"},
        {"no certificate chunk", [&](std::vector<uint8_t>& b) { std::memcpy(b.data() + cert, "xcrt", 4); },
         "'%s' has no certificate"},
        {"odd signature text",
         [&](std::vector<uint8_t>& b) { b[sig + 8 + std::strlen(reinterpret_cast<char*>(&b[sig + 8])) - 1] = 0; },
         "'%s' has an invalid signature data length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> damaged = bytes;
        c.damage(damaged);
        const std::string path = _dir.file("damaged.wav");
        TestSupport::writeBytes(path, damaged);
        CapturingLogger log;
        EXPECT_FALSE(verify(path));
        // For a broken layout, the error that verify logged concerns the certificate. The log is
        // cleared so that the counts below see only the second read, made without a verifier.
        if (c.layout) {
            log.clear();
            EXPECT_FALSE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             false, nullptr, nullptr));
        }
        std::string reason = c.reason;
        // Only the first "%s" is replaced, and find must succeed, so each reason in the table has
        // to name the path exactly once.
        reason.replace(reason.find("%s"), 2, path);
        EXPECT_EQ(1u, log.count(ILogger::Level::error, RiffUtils::kTag, reason));
        // Together with the line before, this demands one error in total: a refusal must not log a
        // second, follow-up reason.
        EXPECT_EQ(1u, log.texts(ILogger::Level::error, RiffUtils::kTag).size());
    }
}

// Damaged or foreign layouts read from memory, each with its one reason.
TEST_F(RiffFileTest, LayoutRefusalsAndAcceptedVariants)
{
    std::vector<int16_t> samples = sine(400, 1);
    ASSERT_TRUE(RiffUtils::writeRiff(_dir.file("base.wav").c_str(), 1, 8000, samples.data(), samples.size(),
                                     "{\"k\":\"v\"}", nullptr));
    const std::vector<uint8_t> base = readBytes(_dir.file("base.wav"));
    const size_t format = findChunk(base, "fmt ");

    auto chunk = chunkBytes;
    auto append = appended;
    // The whole chunk is 24 bytes, 8 of header and 16 of body, so it can be appended as a valid
    // duplicate.
    std::vector<uint8_t> formatChunk(base.begin() + format, base.begin() + format + 24);
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reason;  // empty: reads
        size_t samples;
    };
    // Four more bytes of audio are two samples, so the joined count is 400 + 2 = 402.
    std::vector<uint8_t> twoData = append(base, chunk("data", {1, 0, 2, 0}));
    std::vector<uint8_t> eightBit = base;
    // The bits per sample are at offset 14 of the format body. Only the low byte is changed, which
    // turns 16 into 8 because the high byte is already zero.
    eightBit[format + 8 + 14] = 8;
    std::vector<uint8_t> withFmt18 = base;
    // Only the size field changes and no bytes are added. That is enough, since the refusal is
    // about the size itself.
    putLe32(withFmt18, format + 4, 18);
    std::vector<uint8_t> noFormat = base;
    std::memcpy(noFormat.data() + format, "xfmt", 4);
    // Built on the bare 12-byte header, so there is no format chunk either. The expected reason
    // still names the "json" chunk, which means its size is judged before a missing format is
    // noticed. Going over by 2 keeps the size even if the limit is.
    std::vector<uint8_t> bigJson = append(std::vector<uint8_t>(base.begin(), base.begin() + 12),
                                          chunk("json", std::vector<uint8_t>(RiffUtils::kMaxTextChunkBytes + 2, 'x')));
    // Three counted bytes with no pad behind them. A reader that insisted on the pad would run
    // past the end of the file here.
    std::vector<uint8_t> oddTail = append(base, chunk("LIST", {1, 2, 3}));  // last chunk without its pad
    const std::vector<Case> cases = {
        {"two data chunks join", twoData, "", 402},
        {"odd last chunk without pad", oddTail, "", 400},
        {"8-bit samples", eightBit, "'mem' is not 16-bit PCM audio (format 1, channels 1, rate 8000, bits 8)", 0},
        {"fmt of 18 bytes", withFmt18, "invalid 'fmt' chunk size from mem", 0},
        {"no fmt", noFormat, "'mem' has no fmt chunk", 0},
        {"duplicate json", append(base, chunk("json", {'{', '}', 0, 0})), "duplicate 'json' chunk from mem", 0},
        {"duplicate fmt", append(base, formatChunk), "duplicate 'fmt' chunk from mem", 0},
        {"json over the limit", bigJson,
         "'mem' has a 'json' chunk of " + std::to_string(RiffUtils::kMaxTextChunkBytes + 2) + " bytes, more than the " +
             std::to_string(RiffUtils::kMaxTextChunkBytes) + " bytes allowed",
         0},
        {"short header", std::vector<uint8_t>{'R', 'I', 'F', 'F'}, "'mem' has an invalid file size(1)", 0},
        {"not WAVE", [&] { auto b = base; std::memcpy(b.data() + 8, "AVI ", 4); return b; }(),
         "format of 'mem' is not WAVE", 0},
        {"half a chunk header", append(base, {'L', 'I'}), "cannot read chunk header from 'mem'", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        size_t count = 0;
        std::vector<int16_t> read;
        bool ok = RiffUtils::readRiffBytes(c.bytes, "mem", nullptr, nullptr, &read, &count, nullptr, nullptr, nullptr,
                                           nullptr);
        std::vector<std::string> errors = log.texts(ILogger::Level::error, RiffUtils::kTag);
        if (c.reason.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(c.samples, count);
            EXPECT_EQ(c.samples, read.size());
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_FALSE(ok);
            // Several of these faults come after a complete "data" chunk, such as the duplicate
            // "json". The samples must still not reach the caller.
            EXPECT_TRUE(read.empty());
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(c.reason, errors[0]);
        }
    }
}

// An empty text chunk holds no bytes at all, so its buffer may be null (the
// test build's sanitizers catch one handed to the C library): an empty
// certificate reads as an empty text, an empty description or signature is
// refused as corrupted, and no output takes anything from a refused chunk.
TEST_F(RiffFileTest, EmptyTextChunksAreReadOrRefusedSafely)
{
    std::vector<int16_t> samples = sine(40, 1);
    ASSERT_TRUE(RiffUtils::writeRiff(_dir.file("plain.wav").c_str(), 1, 8000, samples.data(), samples.size(),
                                     nullptr, nullptr));
    const std::vector<uint8_t> plain = readBytes(_dir.file("plain.wav"));
    struct Case
    {
        const char* id;
        std::string reason;  // empty: reads
    };
    const Case cases[] = {
        {"cert", ""},
        {"json", "corrupted json element 'mem'"},
        {"sig ", "corrupted sig element 'mem'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The marker text tells an output that was left alone from one that was set to an empty
        // string.
        std::string json = "before", certificate = "before", signature = "before";
        size_t count = 0;
        CapturingLogger log;
        const bool ok = RiffUtils::readRiffBytes(appended(plain, chunkBytes(c.id, {})), "mem", nullptr, nullptr,
                                                 nullptr, &count, &json, nullptr, &certificate, &signature);
        EXPECT_EQ(c.reason.empty(), ok);
        // Only the "cert" case reads through to the 40 samples; a refused file leaves count at the
        // 0 it started with.
        EXPECT_EQ(c.reason.empty() ? 40u : 0u, count);
        EXPECT_EQ("before", json);
        // An empty certificate is a value and replaces the marker. In the other two cases the file
        // has no "cert" chunk, so the marker stays.
        EXPECT_EQ(std::string(c.id) == "cert" ? "" : "before", certificate);
        EXPECT_EQ("before", signature);
        const std::vector<std::string> errors = log.texts(ILogger::Level::error, RiffUtils::kTag);
        EXPECT_EQ(c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason}, errors);
    }

    // The shortest such file: an empty "cert" and one stray byte, no format.
    const std::vector<uint8_t> stray = {'R', 'I', 'F', 'F', 13, 0, 0, 0, 'W', 'A', 'V', 'E', 'c', 'e', 'r', 't',
                                        0,   0,   0,   0,   7};
    std::string certificate = "before";
    CapturingLogger log;
    EXPECT_FALSE(RiffUtils::readRiffBytes(stray, "mem", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          &certificate, nullptr));
    // The certificate is handed out when its chunk is met, before the stray byte fails the read.
    // Outputs can therefore be set even though the call returns false.
    EXPECT_EQ("", certificate);
    TestVerifier verifier;
    // With a verifier the same bytes fail earlier: the empty certificate is refused before the
    // stray byte is reached, so the second message differs from the first.
    EXPECT_FALSE(RiffUtils::readRiffBytes(stray, "mem", nullptr, nullptr, nullptr, nullptr, nullptr, &verifier,
                                          nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"cannot read chunk header from 'mem'", "'mem' has an invalid certificate"}),
              log.texts(ILogger::Level::error, RiffUtils::kTag));
}

TEST_F(RiffFileTest, FailedSavesLeaveWhatWasThere)
{
    const std::string path = _dir.file("keep.wav");
    TestSupport::writeFile(path, "the previous recording");
    // Large enough, at 96044 bytes for the file, to go far beyond the 4096-byte limit set below.
    std::vector<int16_t> samples = sine(48000, 1);

    // A signer without a certificate fails the save before anything is
    // written.
    {
        CapturingLogger log;
        EmptySigner signer;
        // The start has to succeed, so that the failure asserted next comes from the empty
        // certificate and not from the signer.
        ASSERT_TRUE(signer.start(certificate("a").c_str(), key("a").c_str()));
        EXPECT_FALSE(RiffUtils::writeRiff(path.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, &signer));
        EXPECT_EQ(1u, log.count(ILogger::Level::error, RiffUtils::kTag, "no certificate data for '" + path + "'"));
    }
    // A write that fails half-way (the file size limit): the old file stays
    // and no temporary file is left.
    int status = inChild([&] {
        // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write return an error that writeRiff has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The status is turned round: 0 means the save failed, as it should, and 1 means it went
        // through.
        return RiffUtils::writeRiff(path.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr) ? 1 : 0;
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("the previous recording", readFile(path));
    // Comparing the whole listing catches a leftover temporary file under any name.
    EXPECT_EQ(std::vector<std::string>{"keep.wav"}, folderEntries(_dir.path()));

    // A folder the writer may not write to: the open fails and deletes
    // nothing (as root the child drops to an unprivileged user first).
    const std::string locked = _dir.file("locked");
    ASSERT_EQ(0, ::mkdir(locked.c_str(), 0755));
    const std::string lockedFile = locked + "/keep.wav";
    TestSupport::writeFile(lockedFile, "not ours");
    status = inChild([&] {
        // The group has to be dropped first, because after setuid the process no longer has the
        // right to change it. The separate status 2 keeps a failed drop from looking like a
        // refused save.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 2;
        }
        return RiffUtils::writeRiff(lockedFile.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr)
                   ? 1
                   : 0;
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("not ours", readFile(lockedFile));
    EXPECT_EQ(std::vector<std::string>{"keep.wav"}, folderEntries(locked));

    // And a save that works replaces the file whole.
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    // The exact size shows that nothing of the earlier text is left before or behind the new file.
    EXPECT_EQ(12u + 24 + 8 + samples.size() * 2, readBytes(path).size());
    std::vector<std::string> entries = folderEntries(_dir.path());
    // readdir promises no order, so the names are sorted before they are compared.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{"keep.wav", "locked"}), entries);
}

TEST_F(RiffFileTest, SynthesisedDescriptionEscapesAnyPath)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    // Six folders of about 250 characters, with quotes and backslashes
    // (which the description's path rule counts as separators too).
    std::string path = _dir.path();
    std::string group;
    for (int i = 0; i < 6; ++i) {
        // Each folder name has 6 + 243 = 249 characters, just below the usual limit of 255 for one
        // name. After the loop, group holds the part behind the backslash of the last folder,
        // which is the groupId expected below.
        group = "b-" + std::to_string(i) + std::string(240, 'x');
        path += "/grp\"q\\" + group;
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
    }
    path += "/event\"1.wav";
    ASSERT_GT(path.size(), 1500u);
    std::vector<int16_t> samples = sine(16000, 2);
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 2, 16000, samples.data(), samples.size(), nullptr, nullptr));

    std::string json;
    // The true asks for a description to be made up when the file carries none, as here, where it
    // was written without a JSON text.
    ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, &json, nullptr, true, nullptr,
                                    nullptr));
    TestSupport::writeFile(_dir.file("meta.json"), json);
    // The path goes to python through a file because its quotes and backslashes would otherwise
    // have to survive the shell.
    TestSupport::writeFile(_dir.file("path.txt"), path);
    std::string out;
    // Parsing with a real JSON reader proves the escaping: one bare quote or backslash from the
    // path would break the text or change the uri.
    ASSERT_EQ(0, runCommand("python3 -c 'import json,sys\n"
                            "e=json.load(open(sys.argv[1]))[\"corvelEvent\"]\n"
                            "p=open(sys.argv[2]).read()\n"
                            "assert e[\"uri\"]==\"file://\"+p, e[\"uri\"]\n"
                            "print(e[\"id\"]); print(e[\"groupId\"]); print(e[\"audio\"][\"ms\"], e[\"audio\"][\"samples\"],"
                            " e[\"ended\"]-e[\"started\"], e[\"type\"], e[\"direction\"], e[\"inProgress\"])' " +
                                _dir.file("meta.json") + " " + _dir.file("path.txt"),
                            &out));
    // 16000 samples of stereo at 16 kHz: half a second.
    EXPECT_EQ("event\"1\n" + group + "\n500.0 16000 500 1 4 False\n", out);
    // The text is longer than the path alone, so a description cut to a fixed size would show here
    // too.
    EXPECT_GT(json.size(), 1500u);

    // A description the file carries is returned as it stands.
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 2, 16000, samples.data(), samples.size(), "{\"own\":true}",
                                     nullptr));
    // The same flag is set again, but the file now has its own text, and that one wins over a
    // made-up description.
    ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, &json, nullptr, true, nullptr,
                                    nullptr));
    EXPECT_EQ("{\"own\":true}", json);
}

TEST_F(RiffFileTest, OnlyRegularFilesAreOpened)
{
    const std::string fifo = _dir.file("fifo.wav");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    CapturingLogger log;
    // Would block for ever on a FIFO opened for reading without a writer.
    EXPECT_FALSE(RiffUtils::readRiff(fifo.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                                     nullptr, nullptr));
    EXPECT_FALSE(RiffUtils::readRiff(_dir.file("missing.wav").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, false, nullptr, nullptr));
    // Exactly one error names the FIFO, and it is the ordinary message for a file that cannot be
    // opened. The missing file only has to be refused.
    EXPECT_EQ(1u, log.count(ILogger::Level::error, RiffUtils::kTag, "cannot open '" + fifo + "' for read"));
}

} // namespace
