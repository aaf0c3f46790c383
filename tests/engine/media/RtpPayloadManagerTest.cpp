// The codec registry: keys in row order, untyped entries after typed ones,
// payload types decoded by the last row loaded, case-blind names, external
// modules, and which classes each name creates.
#include "engine/media/AmrNbCodec.hpp"
#include "engine/media/G711Codec.hpp"
#include "engine/media/GsmCodec.hpp"
#include "engine/media/MelpeWrapper.hpp"
#include "engine/media/OpusCodec.hpp"
#include "engine/media/PcmCodec.hpp"
#include "engine/media/RtpPayloadManager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using Row = ConfigurationObjects::RtpMapEntry;

// Arguments are codec type, payload type and name. The tests pass -1 for a type or payload type
// the row does not have.
Row row(int32_t type, int32_t pt, const char* name)
{
    Row r;
    r.corvelType = type;
    r.rtpPayloadType = pt;
    r.name = name;
    return r;
}

class RegistryTest : public ::testing::Test
{
protected:
    // Runs anew for each TEST_F, so a test can change the registry without affecting the others.
    RegistryTest() : registry(nullptr) { registry.loadMap(RtpPayloadManager::builtInRtpMap()); }
    RtpPayloadManager registry;
};

TEST_F(RegistryTest, BuiltInTableKeysFollowRowOrder)
{
    const auto rows = RtpPayloadManager::builtInRtpMap();
    ASSERT_EQ(rows.size(), 43u);
    ASSERT_EQ(registry.codecs().size(), 43u);
    int32_t expected = 1;
    // Keys must come out ascending and without gaps. Key n belongs to row n counted from 1, hence
    // the - 1 when indexing the rows.
    for (const auto& [key, entry] : registry.codecs()) {
        EXPECT_EQ(key, expected);
        EXPECT_EQ(entry.name, rows[static_cast<size_t>(expected - 1)].name);
        EXPECT_TRUE(entry.builtIn);
        expected += 1;
    }
    EXPECT_EQ(registry.getKeyForCorvelType(RtpPayloadManager::ctCvsd), 43);
    EXPECT_EQ(registry.getPayloadTypeForCorvelType(RtpPayloadManager::ctGsm610), 3);
    // An unknown type gives 0, which is also the payload type of ctG711ulaw. The number alone does
    // not say whether the codec exists.
    EXPECT_EQ(registry.getPayloadTypeForCorvelType(999), 0);
}

// Several rows may share a payload type: ctOpus12000 and ctOpus24000 both use 118. An incoming
// packet carries only that number, so one row has to win, and it is the last one loaded.
TEST_F(RegistryTest, LastRowOfAPayloadTypeDecodesIt)
{
    struct Case
    {
        uint16_t pt;
        const char* name;
    };
    const Case cases[] = {{0, "ctG711ulaw"},  {8, "ctG711alaw"},    {3, "ctGsm610"},  {99, "ctPcm"},
                          {122, "ctAmrNb12200"}, {118, "ctOpus24000"}, {97, "ctSpxNb24600"}, {80, "ctC23200"},
                          {98, "ctCvsd"}};
    for (const auto& c : cases) {
        const auto* e = registry.entry(registry.getKeyForPayloadType(c.pt));
        ASSERT_NE(e, nullptr) << c.pt;
        EXPECT_EQ(e->name, c.name);
        EXPECT_TRUE(registry.isKnownPayloadType(c.pt));
    }
    // No built-in row uses 96. The lookup then gives key 0, which stands for no entry.
    EXPECT_FALSE(registry.isKnownPayloadType(96));
    EXPECT_EQ(registry.getKeyForPayloadType(96), 0);
}

// The codec type is tried first, and the name matters only when no row has that type. Type 21
// gives key 15 despite the useless name, which also shows that a type and a key are different
// numbers.
TEST_F(RegistryTest, ResolveKeyFallsBackToTheNameWithoutRegardToCase)
{
    EXPECT_EQ(registry.resolveKey(-1, "CTPCM"), registry.getKeyForName("ctPcm"));
    EXPECT_EQ(registry.resolveKey(999, "ctGsm610"), 3);
    EXPECT_EQ(registry.resolveKey(21, "whatever"), 15);
    EXPECT_EQ(registry.resolveKey(999, "nothing"), 0);
    EXPECT_EQ(registry.resolveKey(-1, ""), 0);
    // Takes a codec type, not a key or a payload type.
    EXPECT_TRUE(registry.isSupportedEncoder(RtpPayloadManager::ctOpus8000));
    EXPECT_FALSE(registry.isSupportedEncoder(999));
}

TEST_F(RegistryTest, CreatesTheClassEachNameNames)
{
    // Set before any encoder is created; the rate of 8000 and the single channel are read back
    // from the G.711 encoder below.
    registry.setAudioFormat(8000, 1);
    // The create functions return raw pointers and the caller owns the object, so each result goes
    // into a unique_ptr.
    std::unique_ptr<IEncoder> ulaw(registry.createEncoderForCorvelType(RtpPayloadManager::ctG711ulaw, false));
    ASSERT_NE(dynamic_cast<G711Encoder*>(ulaw.get()), nullptr);
    EXPECT_EQ(ulaw->getRtpPayloadType(), 0);
    EXPECT_EQ(ulaw->getSampleRate(), 8000);
    EXPECT_EQ(ulaw->getChannels(), 1);
    EXPECT_EQ(ulaw->getInternalRate(), 8000);
    EXPECT_EQ(ulaw->getInternalChannels(), 1);

    std::unique_ptr<IEncoder> opus(registry.createEncoderByName("CTOPUS12000", false));
    auto* opusEncoder = dynamic_cast<OpusCodecEncoder*>(opus.get());
    ASSERT_NE(opusEncoder, nullptr);
    // The bitrate belongs to the named row. Payload type 118 is shared, so looking the row up by
    // that number would find ctOpus24000 instead.
    EXPECT_EQ(opusEncoder->bitrate(), 12000);
    EXPECT_EQ(opus->getRtpPayloadType(), 118);

    std::unique_ptr<IEncoder> pcm(registry.createEncoder(registry.getKeyForName("ctPcm"), false));
    EXPECT_NE(dynamic_cast<PcmEncoder*>(pcm.get()), nullptr);
    std::unique_ptr<IEncoder> gsm(registry.createEncoderForCorvelType(3, false));
    EXPECT_NE(dynamic_cast<GsmEncoder*>(gsm.get()), nullptr);

    std::unique_ptr<IDecoder> d118(registry.createDecoderForPayloadType(118));
    EXPECT_NE(dynamic_cast<OpusCodecDecoder*>(d118.get()), nullptr);
    std::unique_ptr<IDecoder> d8(registry.createDecoderForPayloadType(8));
    EXPECT_NE(dynamic_cast<G711Decoder*>(d8.get()), nullptr);
    EXPECT_EQ(d8->getRtpPayloadType(), 8);
    std::unique_ptr<IDecoder> d3(registry.createDecoderByName("ctgsm610"));
    EXPECT_NE(dynamic_cast<GsmDecoder*>(d3.get()), nullptr);
    std::unique_ptr<IDecoder> d99(registry.createDecoderForPayloadType(99));
    EXPECT_NE(dynamic_cast<PcmDecoder*>(d99.get()), nullptr);

    // Key 0, an unused key and an unknown payload type all give null, so callers must check the
    // result.
    EXPECT_EQ(registry.createEncoder(0, false), nullptr);
    EXPECT_EQ(registry.createDecoder(0), nullptr);
    EXPECT_EQ(registry.createEncoder(12345, false), nullptr);
    EXPECT_EQ(registry.createDecoderForPayloadType(96), nullptr);
    std::unique_ptr<IEncoder> melpe(registry.createEncoderForCorvelType(RtpPayloadManager::ctMelpe2400, false));
    EXPECT_NE(dynamic_cast<MelpeEncoder*>(melpe.get()), nullptr);
}

TEST(RegistryMapTest, APolicyMapReplacesTheBuiltInTable)
{
    RtpPayloadManager registry(nullptr);
    registry.loadMap(RtpPayloadManager::builtInRtpMap());
    // Loading replaces the table instead of adding to it: one entry remains, and payload types 0
    // and 118 are no longer known.
    registry.loadMap({row(21, 96, "ctOpus8000")});
    EXPECT_EQ(registry.codecs().size(), 1u);
    EXPECT_TRUE(registry.isKnownPayloadType(96));
    EXPECT_FALSE(registry.isKnownPayloadType(118));
    EXPECT_FALSE(registry.isKnownPayloadType(0));
    // Type 20 is not in the new map, and neither is this name. On the next line the name matches
    // the loaded row, so the same type resolves to key 1.
    EXPECT_EQ(registry.resolveKey(20, "ctOpus6000"), 0);
    EXPECT_EQ(registry.resolveKey(20, "ctopus8000"), 1);
    std::unique_ptr<IDecoder> decoder(registry.createDecoderForPayloadType(96));
    EXPECT_NE(dynamic_cast<OpusCodecDecoder*>(decoder.get()), nullptr);
}

TEST(RegistryMapTest, UntypedRowsSortAfterTypedOnesAndAreNotBuiltIn)
{
    RtpPayloadManager registry(nullptr);
    // The key is the row number, plus 65536 when the row has no type. Rows 1 to 3 therefore get
    // 65537, 2 and 65539, and the typed row comes first although it was loaded second.
    registry.loadMap({row(-1, 100, "extCodec"), row(5, 99, "ctPcm"), row(-1, -1, "noPt")});
    ASSERT_EQ(registry.codecs().size(), 3u);
    auto it = registry.codecs().begin();
    EXPECT_EQ(it->first, 2);
    EXPECT_EQ(it->second.name, "ctPcm");
    ++it;
    EXPECT_EQ(it->first, 1 + 65536);
    EXPECT_FALSE(it->second.builtIn);
    ++it;
    EXPECT_EQ(it->first, 3 + 65536);
    EXPECT_EQ(it->second.rtpPayloadType, 65535);  // -1 as a 16-bit payload type
    // An untyped row is no built-in codec: no object without its module.
    EXPECT_EQ(registry.createEncoderByName("extCodec", false), nullptr);
}

TEST(RegistryMapTest, AnAmrNbNameOutsideTheTableGivesADecoderEntryButNoEncoder)
{
    RtpPayloadManager registry(nullptr);
    // Type and payload type are valid, but the name is none of the known AMR-NB modes. Creating
    // the encoder fails on that, while the decoder is still created from the same row.
    registry.loadMap({row(17, 122, "ctAmrNb9999")});
    EXPECT_EQ(registry.createEncoderForCorvelType(17, false), nullptr);
    std::unique_ptr<IDecoder> decoder(registry.createDecoderForPayloadType(122));
    EXPECT_NE(dynamic_cast<AmrNbDecoder*>(decoder.get()), nullptr);
}

TEST(RegistryMapTest, ExternalModules)
{
    RtpPayloadManager registry(nullptr);
    registry.loadMap(RtpPayloadManager::builtInRtpMap());
    auto* module = reinterpret_cast<LoadableModule*>(uintptr_t{0x1000});  // never dereferenced
    EXPECT_TRUE(registry.registerExternalCodec(module, "myCodec", 101));
    const int32_t key = registry.getKeyForName("MYCODEC");
    // The 43 built-in rows used numbers 1 to 43, so the module gets 44, plus 65536 because it has
    // no codec type.
    EXPECT_EQ(key, 44 + 65536);
    EXPECT_EQ(registry.getKeyForPayloadType(101), key);
    EXPECT_EQ(registry.entry(key)->externalModule, module);
    EXPECT_FALSE(registry.entry(key)->builtIn);

    // A module named like a row takes that row over, keeping its identity.
    EXPECT_TRUE(registry.registerExternalCodec(module, "ctGsm610", 120));
    const auto* gsm = registry.entry(3);
    ASSERT_NE(gsm, nullptr);
    EXPECT_EQ(gsm->corvelType, 3);
    EXPECT_EQ(gsm->rtpPayloadType, 3);
    EXPECT_EQ(gsm->externalModule, module);
    EXPECT_FALSE(gsm->builtIn);
    // The row keeps payload type 3, and the 120 passed with the module is not registered.
    EXPECT_FALSE(registry.isKnownPayloadType(120));

    // A policy row with a name and payload type but no codec type reserves
    // the payload type for the module of that name.
    RtpPayloadManager reserved(nullptr);
    reserved.loadMap({row(-1, 110, "extCodec")});
    // The name matches the reserved row without regard to case. The module lands under that row's
    // key and payload type 110, and its own 111 is dropped.
    reserved.registerExternalCodec(module, "extcodec", 111);
    EXPECT_EQ(reserved.getKeyForPayloadType(110), 1 + 65536);
    EXPECT_FALSE(reserved.isKnownPayloadType(111));

    registry.clear();
    EXPECT_TRUE(registry.codecs().empty());
    EXPECT_FALSE(registry.isKnownPayloadType(0));
}

// Keys are numbered in 16 bits: a map longer than that must not wrap the
// numbering onto keys already given, which would replace earlier rows (and
// leave their payload types decoded by another codec).
TEST(RegistryMapTest, NumbersNoMoreEntriesThanItsKeysCanTellApart)
{
    // The largest number 16 bits can hold; 0 is not given out because it means no entry.
    constexpr int32_t kNumbered = 65535;
    std::vector<Row> rows;
    rows.reserve(kNumbered + 2);
    rows.push_back(row(1, 0, "ctG711ulaw"));
    rows.push_back(row(-1, 110, "extA"));
    while (rows.size() < kNumbered) {
        // The fillers share type, payload type and name but still count as separate entries, since
        // the key comes from the row's position.
        rows.push_back(row(1000, 100, "filler"));
    }
    rows.push_back(row(2, 8, "ctG711alaw"));  // would be numbered 0
    rows.push_back(row(5, 99, "ctPcm"));      // would be numbered 1 again

    RtpPayloadManager registry(nullptr);
    registry.loadMap(rows);
    EXPECT_EQ(registry.codecs().size(), static_cast<size_t>(kNumbered));
    // Row 65536 would wrap to number 0, and an entry there would make a failed lookup look like a
    // success.
    EXPECT_EQ(registry.entry(0), nullptr);
    EXPECT_EQ(registry.getKeyForCorvelType(1), 1);
    EXPECT_EQ(registry.getKeyForCorvelType(2), 0);
    EXPECT_EQ(registry.getKeyForCorvelType(5), 0);
    // Row 1 must still decode payload type 0. Had row 65537 wrapped onto key 1, ctPcm would have
    // replaced it.
    std::unique_ptr<IDecoder> ulaw(registry.createDecoderForPayloadType(0));
    EXPECT_NE(dynamic_cast<G711Decoder*>(ulaw.get()), nullptr);
    // A row that gets no number leaves no payload type behind either.
    EXPECT_FALSE(registry.isKnownPayloadType(99));

    // A full registry takes no new module; one named like a row needs no
    // new number and still takes that row over.
    auto* module = reinterpret_cast<LoadableModule*>(uintptr_t{0x1000});  // never dereferenced
    // A refused module leaves nothing behind: payload types 111 and 112 stay unknown, and extA
    // keeps its key and payload type 110.
    EXPECT_FALSE(registry.registerExternalCodec(module, "m1", 111));
    EXPECT_FALSE(registry.registerExternalCodec(module, "m2", 112));
    EXPECT_EQ(registry.getKeyForName("extA"), 2 + 65536);
    EXPECT_EQ(registry.getKeyForPayloadType(110), 2 + 65536);
    EXPECT_FALSE(registry.isKnownPayloadType(111));
    EXPECT_FALSE(registry.isKnownPayloadType(112));
    // Matches extA in row 2, so the module is attached under the existing key 65538 and the entry
    // count does not grow.
    EXPECT_TRUE(registry.registerExternalCodec(module, "EXTA", 113));
    EXPECT_EQ(registry.entry(2 + 65536)->externalModule, module);
    EXPECT_EQ(registry.codecs().size(), static_cast<size_t>(kNumbered));

    // A new map starts the numbering again.
    registry.loadMap({row(5, 99, "ctPcm")});
    // Numbering restarts at 1 with the new map, which also frees room for modules: m1 becomes
    // number 2, key 65538.
    EXPECT_EQ(registry.getKeyForCorvelType(5), 1);
    EXPECT_TRUE(registry.registerExternalCodec(module, "m1", 111));
    EXPECT_EQ(registry.getKeyForPayloadType(111), 2 + 65536);
}

} // namespace
