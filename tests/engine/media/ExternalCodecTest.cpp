// External codec modules through the loader and the registry: the module
// boundary (exchange record, zeroed table, every entry required), the log
// callback's levels and formatting, the encoder and decoder over the working
// test module against our own G.711, the call order the module records, and
// the results a faulty module hands back.
#include "engine/media/ExternalCodec.hpp"
#include "engine/media/G711.hpp"
#include "engine/media/LoadableModule.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "tests/engine/media/TestCodecModules.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{

using TestCodecModules::CallRecord;

ConfigurationObjects::ExternalModule moduleEntry(const std::string& variant, const std::string& name = "xmulaw")
{
    ConfigurationObjects::ExternalModule entry;
    entry.name = name;
    entry.file = TestCodecModules::path(variant);
    return entry;
}

// A sweep that touches every µ-law segment of both signs.
std::vector<int16_t> tone(size_t count)
{
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<int16_t>(30000.0 * std::sin(0.05 * double(i)) * (double(i % 97) / 97.0));
    }
    return out;
}

class ExternalCodecTest : public ::testing::Test
{
protected:
    // Loads, initialises, attaches the descriptor and registers, as the
    // engine's start does.
    void registered(const std::string& variant)
    {
        _module = TestCodecModules::loadedAndDescribed(variant, "xmulaw");
        ASSERT_NE(nullptr, _module);
        const int32_t payloadType = _module->descriptor()->rtpPayloadType;
        _registry.loadMap(RtpPayloadManager::builtInRtpMap());
        _registry.setAudioFormat(8000, 1);
        EXPECT_TRUE(_registry.registerExternalCodec(_module.get(), "xmulaw", payloadType));
    }

    size_t linesEndingIn(ILogger::Level level, const std::string& tag, const std::string& end)
    {
        size_t n = 0;
        for (const std::string& text : _log.texts(level, tag)) {
            n += text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0 ? 1 : 0;
        }
        return n;
    }

    CapturingLogger _log;
    TestSupport::TempDir _dir;
    CallRecord _record{_dir.file("calls.log")};
    RtpPayloadManager _registry{nullptr};
    std::unique_ptr<LoadableModule> _module;
};

TEST_F(ExternalCodecTest, LoadHandsOverTheExchangeRecordAndUnloadClosesTheLibrary)
{
    const std::string file = TestCodecModules::path("good");
    {
        LoadableModule module(moduleEntry("good"));
        EXPECT_FALSE(module.isLoaded());
        ASSERT_TRUE(module.load());
        EXPECT_TRUE(TestCodecModules::isMapped(file));
        const LoadableModule::Functions& f = module.functions();
        for (const void* entry : {(const void*)f.initializeModule, (const void*)f.deinitializeModule,
                                  (const void*)f.getModuleDescriptor, (const void*)f.createCodec,
                                  (const void*)f.destroyCodec, (const void*)f.startCodec, (const void*)f.resetCodec,
                                  (const void*)f.setCodecFramingMs, (const void*)f.appendCodecInput,
                                  (const void*)f.encodeCodecFrame, (const void*)f.decodeCodecFrame}) {
            EXPECT_NE(nullptr, entry);
        }
        module.attachDescriptor(std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>());
        module.unload();
        EXPECT_FALSE(TestCodecModules::isMapped(file));
        EXPECT_EQ(nullptr, module.descriptor());
        EXPECT_EQ(nullptr, module.functions().createCodec);
        ASSERT_TRUE(module.load());  // loads again after an unload
    }
    // The destructor unloads without deinitialising.
    EXPECT_FALSE(TestCodecModules::isMapped(file));
    EXPECT_EQ((std::vector<std::string>{"good CorvelLM_XVT 12 513", "good CorvelLM_XVT 12 513"}), _record.lines());
}

// Every one of the eleven entries is required: a module that leaves one 0 is
// refused at load with the entry named, before any of it but the entry runs.
TEST_F(ExternalCodecTest, ATableWithAnEmptyEntryIsRefusedAndUnloaded)
{
    const std::string file = TestCodecModules::path("empty_entry");
    const std::pair<int, const char*> entries[] = {
        {4, "initializeModule"},   {12, "deinitializeModule"}, {20, "getModuleDescriptor"},
        {28, "createCodec"},       {36, "destroyCodec"},       {52, "startCodec"},
        {84, "resetCodec"},        {92, "setCodecFramingMs"},  {100, "appendCodecInput"},
        {108, "encodeCodecFrame"}, {116, "decodeCodecFrame"},
    };
    for (const auto& [offset, name] : entries) {
        SCOPED_TRACE(name);
        _log.clear();
        ::setenv("CORVEL_TEST_MODULE_EMPTY_OFFSET", std::to_string(offset).c_str(), 1);
        LoadableModule module(moduleEntry("empty_entry", "broken"));
        EXPECT_FALSE(module.load());
        EXPECT_FALSE(module.isLoaded());
        EXPECT_FALSE(TestCodecModules::isMapped(file));
        EXPECT_EQ((std::vector<std::string>{"module 'broken' left its table entry " + std::string(name) +
                                            "() empty in '" + file + "'"}),
                  _log.texts(ILogger::Level::fatal, "Lm"));
    }
    ::unsetenv("CORVEL_TEST_MODULE_EMPTY_OFFSET");
}

// Levels 2 and 4 are debug (2 is not a warning), 3 info, the rest error; the
// module's text is printed, never used as our format.
TEST_F(ExternalCodecTest, ModuleLogLinesKeepTheirTextAndMapTheirLevels)
{
    LoadableModule module(moduleEntry("good"));
    ASSERT_TRUE(module.load());
    ASSERT_EQ(0, module.functions().initializeModule("null"));
    const ILogger::Level expected[] = {ILogger::Level::error, ILogger::Level::error, ILogger::Level::debug,
                                       ILogger::Level::info,  ILogger::Level::debug, ILogger::Level::error};
    for (int level = 0; level <= 5; ++level) {
        EXPECT_EQ(1u, _log.count(expected[level], "TestModule", "level " + std::to_string(level) + " from good"))
            << level;
    }
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, "TestModule", "text %n%s%d stays text"));

}

// The working module is a µ-law codec written apart from ours: through the
// function table it must code exactly as our G.711 does, one whole 20 ms
// frame at a time, and the module sees the calls in the documented order.
TEST_F(ExternalCodecTest, EncoderAndDecoderRunTheModuleThroughTheRegistry)
{
    registered("good");
    _record.clear();
    const int32_t key = _registry.getKeyForName("xmulaw");
    EXPECT_EQ(key, _registry.getKeyForPayloadType(96));
    std::unique_ptr<IEncoder> encoder(_registry.createEncoder(key, false));
    ASSERT_NE(nullptr, dynamic_cast<ExternalEncoder*>(encoder.get()));
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    EXPECT_EQ(96, encoder->getRtpPayloadType());
    EXPECT_EQ(8, encoder->getRtpTsMultiplier());
    EXPECT_EQ(8000, encoder->getCodecSampleRate());
    EXPECT_EQ(1, encoder->getCodecChannels());
    EXPECT_EQ(0.0, encoder->getTxIntervalMs());

    const std::vector<int16_t> pcm = tone(400);
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    uint64_t covered = 99;
    encoder->appendInput(pcm.data(), 100);
    EXPECT_EQ(0u, encoder->encode(out.data(), covered));  // 100 of 160 samples
    EXPECT_EQ(0u, covered);
    encoder->appendInput(pcm.data() + 100, 300);
    std::vector<uint8_t> coded;
    for (size_t bytes; (bytes = encoder->encode(out.data(), covered)) != 0;) {
        EXPECT_EQ(160u, bytes);
        EXPECT_EQ(160u, covered);
        coded.insert(coded.end(), out.begin(), out.begin() + long(bytes));
    }
    ASSERT_EQ(320u, coded.size());  // 80 samples wait for the next frame
    // Two sound µ-law encoders may round a sample to neighbouring levels
    // (the module rounds negative values the other way); never further.
    G711::ensureTables();
    std::vector<uint8_t> ours(320);
    G711::encodeUlaw(320, pcm.data(), ours.data());
    for (size_t i = 0; i < ours.size(); ++i) {
        const int apart = std::abs(int(ours[i]) - int(coded[i]));
        const bool nearZero = std::abs(G711::ulawToLinear(ours[i])) <= 8 && std::abs(G711::ulawToLinear(coded[i])) <= 8;
        EXPECT_TRUE(apart <= 1 || nearZero) << i << ": " << int(ours[i]) << " vs " << int(coded[i]);
    }

    std::unique_ptr<IDecoder> decoder(_registry.createDecoderForPayloadType(96));
    ASSERT_NE(nullptr, dynamic_cast<ExternalDecoder*>(decoder.get()));
    ASSERT_TRUE(decoder->start());
    std::vector<int16_t> decoded(400, 0);
    EXPECT_EQ(160, decoder->decode(coded.data(), 160, decoded.data(), decoded.size()));
    EXPECT_EQ(IDecoder::kStatusOk, decoder->getLastDecodeStatus());
    std::vector<int16_t> ourDecoded(160);
    G711::decodeUlaw(160, coded.data(), ourDecoded.data());
    EXPECT_EQ(ourDecoded, std::vector<int16_t>(decoded.begin(), decoded.begin() + 160));

    encoder->reset();  // the 80 waiting samples go
    encoder->appendInput(pcm.data(), 100);
    EXPECT_EQ(0u, encoder->encode(out.data(), covered));
    decoder->reset();
    encoder->stop();
    encoder->stop();  // a second stop destroys nothing
    encoder.reset();  // nor does the destructor after a stop
    decoder.reset();  // the destructor destroys a handle still held

    EXPECT_EQ((std::vector<std::string>{"good createCodec", "good setCodecFramingMs", "good startCodec",
                                        "good appendCodecInput", "good encodeCodecFrame", "good appendCodecInput",
                                        "good encodeCodecFrame", "good createCodec", "good startCodec",
                                        "good decodeCodecFrame", "good resetCodec", "good appendCodecInput",
                                        "good encodeCodecFrame", "good resetCodec",
                                        "good destroyCodec"}),
              _record.calls());
    const std::vector<std::string> lines = _record.lines();
    EXPECT_EQ("good createCodec {\"type\":\"encoder\"}", lines[0]);
    EXPECT_EQ("good setCodecFramingMs 20", lines[1]);
    EXPECT_EQ("good decodeCodecFrame 160 400", lines[11]);
    EXPECT_EQ(2u, std::count(lines.begin(), lines.end(), "good destroyCodec"));
    EXPECT_EQ(1u, linesEndingIn(ILogger::Level::debug, "ExternalEncoder", "} created encoder 'xmulaw'"));
    EXPECT_EQ(1u, linesEndingIn(ILogger::Level::debug, "ExternalEncoder", "} destroyed encoder 'xmulaw'"));
    EXPECT_EQ(1u, linesEndingIn(ILogger::Level::debug, "ExternalDecoder", "} destroyed decoder 'xmulaw'"));
}

TEST_F(ExternalCodecTest, AModuleWithoutCodecsLeavesTheInstancesWithoutHandles)
{
    registered("no_codec");
    _record.clear();
    std::unique_ptr<IEncoder> encoder(_registry.createEncoderByName("xmulaw", false));
    std::unique_ptr<IDecoder> decoder(_registry.createDecoderByName("xmulaw"));
    ASSERT_NE(nullptr, encoder);
    ASSERT_NE(nullptr, decoder);
    EXPECT_FALSE(encoder->start());
    EXPECT_FALSE(decoder->start());
    int16_t pcm[160] = {};
    uint8_t payload[160] = {};
    uint64_t covered = 0;
    encoder->appendInput(pcm, 160);
    EXPECT_EQ(0u, encoder->encode(payload, covered));
    EXPECT_EQ(0, decoder->decode(payload, 160, pcm, 160));
    EXPECT_EQ(IDecoder::kStatusCodecFailed, decoder->getLastDecodeStatus());
    encoder->stop();
    decoder->stop();
    encoder.reset();
    decoder.reset();
    // Nothing reached the module but the two refused creations.
    EXPECT_EQ((std::vector<std::string>{"no_codec createCodec {\"type\":\"encoder\"}",
                                        "no_codec createCodec {\"type\":\"decoder\"}"}),
              _record.lines());
}

// A module that claims more than the room it was given is not believed: the
// frame is dropped, once logged per instance, and nothing past the buffers
// is handed on.
TEST_F(ExternalCodecTest, ResultsAboveTheBuffersAreModuleFaults)
{
    registered("oversized");
    std::unique_ptr<IEncoder> encoder(_registry.createEncoderByName("xmulaw", false));
    std::unique_ptr<IDecoder> decoder(_registry.createDecoderByName("xmulaw"));
    ASSERT_NE(nullptr, encoder);
    ASSERT_NE(nullptr, decoder);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    const std::vector<int16_t> pcm = tone(320);
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    std::vector<int16_t> decoded(160);
    for (int round = 0; round < 2; ++round) {
        uint64_t covered = 99;
        encoder->appendInput(pcm.data() + 160 * round, 160);
        EXPECT_EQ(0u, encoder->encode(out.data(), covered));
        EXPECT_EQ(0u, covered);
        EXPECT_EQ(0, decoder->decode(out.data(), 160, decoded.data(), decoded.size()));
        EXPECT_EQ(IDecoder::kStatusCodecFailed, decoder->getLastDecodeStatus());
    }
    EXPECT_EQ(1u, _log.texts(ILogger::Level::error, "ExternalEncoder").size());
    EXPECT_EQ(1u, _log.texts(ILogger::Level::error, "ExternalDecoder").size());
    EXPECT_EQ(1u, linesEndingIn(ILogger::Level::error, "ExternalDecoder",
                                "} module 'xmulaw' returned 161 samples for a capacity of 160 - payload discarded"));
}

TEST_F(ExternalCodecTest, AnUnloadedModuleStartsNoInstance)
{
    LoadableModule module(moduleEntry("good"));
    ExternalEncoder encoder(module);
    ExternalDecoder decoder(module);
    EXPECT_FALSE(encoder.start());
    EXPECT_FALSE(decoder.start());
    EXPECT_EQ(-1, encoder.getCodecSampleRate());
    EXPECT_TRUE(_record.lines().empty());
}

} // namespace
