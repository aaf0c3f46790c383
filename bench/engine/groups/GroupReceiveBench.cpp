// Receive cost per talker of an audio group: one RTP datagram of 20 ms
// (PCMU and Opus) from the group's receive task through the talker's inbound
// processor (decoded at arrival into its jitter buffer) to the group's
// speaker mix that plays it, at the engine's default internal format (16 kHz
// stereo, where 8 kHz codecs are resampled) and at 8 kHz mono.  Beside it, in the same run, the raw decode of the same frames:
// libopus's opus_decode at 8 kHz mono, and a plain G.711 mu-law table
// expansion.  From the per-talker CPU time: the talkers one core sustains at
// 50 packets per second each.  Also counts heap allocations per packet.
//
// Pinned to one core (CORVEL_BENCH_CPU, else the first allowed), best of
// several runs, wall and thread CPU time per packet, load average printed.

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "config/EnginePolicy.hpp"
#include "config/Presence.hpp"
#include "engine/devices/AudioOutput.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ObjectPool.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

namespace
{

// Encodes one synthetic voice per codec, then has measure() time the bare decode of those frames
// and, for each format and talker count, a fresh group fed the same frames as RTP. BenchServices
// supplies the group's packets, buffers and speaker; setup and leave run on the task queue, while
// receiving and mixing run on the bench thread, so its thread CPU clock covers them. kRuns has to
// be at least 2: the first run is left out of the allocation count, which is divided by kRuns - 1.
constexpr int kRuns = 5;
constexpr int kTicksPerRun = 1500;  // 30 s of audio per talker
constexpr size_t kFrameSamples = 160;  // 20 ms at 8 kHz

class BenchSpeaker : public AudioOutput
{
public:
    // Reports a started device although none exists, so no audio callback pulls the mix; main
    // pulls it itself with mixSources, once per tick.
    bool startDevice() override { return true; }
    void stopDevice() override {}
    void onAudioPolled(size_t, void*, void*) override {}
};

// What the receive path uses of the engine; everything else is refused.
class BenchServices : public IGroupServices
{
public:
    // The codec map has to be loaded before a group looks up a payload type. The speaker is a
    // member, not a heap object, so one reference is held for it here in addition to those its
    // users take and drop.
    BenchServices()
    {
        codecs.loadMap(RtpPayloadManager::builtInRtpMap());
        scratch.resize(RtpPacket::kDecodeScratchSamples);
        buffers.setMaxPooledObjects(4096);
        speaker.addRef();
    }
    const ConfigurationObjects::EnginePolicy& groupPolicy() override { return policy; }
    const ConfigurationObjects::Identity& groupIdentity() override { return identity; }
    const uint8_t* nodeIdBytes() override { return nodeId; }
    RtpPayloadManager* getRtpPayloadManager() override { return &codecs; }
    // There is no timer manager, so no group timer can run work on another thread during the timed
    // loop.
    TimerManager* groupTimerManager() override { return nullptr; }
    // Hands out pooled RTP packets only; another type, or a pool that gives nothing, yields null.
    // Each packet is pointed at the same scratch area, which works because packets are decoded one
    // at a time on one thread.
    IPooledPacket* allocateGroupPacket(int type) override
    {
        RtpPacket* packet = type == IPooledPacket::kTypeRtp ? rtpPool.get() : nullptr;
        if (packet != nullptr) {
            packet->setDecodeScratch(scratch.data());
        }
        return packet;
    }
    ReferencedBuffer* allocateInboundPacketBuffer(const void* data, size_t length) override
    {
        return buffers.allocate(data, length);
    }
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t*, size_t) override { return nullptr; }
    // No socket is opened. Datagrams enter through processRxPacket instead, and main makes the
    // connected call itself.
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char*, int32_t, IPacketReceiver*,
                                                              intptr_t) override
    {
        return nullptr;
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection*) override {}
    void acquireUnicastLeaf(Leaf*) override {}
    void releaseUnicastLeaf(Leaf*) override {}
    void advertiseGroup(const char*, int32_t, const char*, int32_t, const char*, int32_t) override {}
    void unadvertiseGroup(const char*) override {}
    void endGroupTx(const char*, uint64_t) override {}
    void onNotifyGroupInboundRtpProcessorDrained(const char*, uint32_t) override {}
    Timeline* obtainGroupTimeline(const std::string&, const std::string&) override { return nullptr; }
    AudioInput* createAudioInput(int16_t) override { return nullptr; }
    // Each request gets the same member speaker, the one main mixes from. It stays owned by this
    // object, which is why releaseAudioOutput does nothing.
    AudioOutput* createAudioOutput(int16_t) override { return &speaker; }
    AudioInput* createAudioInputFromUri(const std::string&, int32_t) override { return nullptr; }
    void releaseAudioInput(AudioInput*) override {}
    void releaseAudioOutput(AudioOutput*) override {}
    void registerForHighResolutionTimer(IHighResTimerNotification*, uint64_t) override {}
    void unregisterFromHighResolutionTimer(IHighResTimerNotification*, uint64_t) override {}

    ConfigurationObjects::EnginePolicy policy;
    ConfigurationObjects::Identity identity;
    uint8_t nodeId[16] = {};
    RtpPayloadManager codecs{nullptr};
    // Declared before rtpPool so that it is destroyed after it: the pooled packets hold pointers
    // into this vector.
    std::vector<int16_t> scratch;
    ThreadsafeObjectPool<RtpPacket> rtpPool;
    BufferPool buffers;
    BenchSpeaker speaker;
};

// The receive task run on this thread instead of the engine's queue.
class BenchGroup : public Group
{
public:
    using Group::processRxPacket;
};

// A voiced, slowly changing signal: harmonics of a gliding pitch.
std::vector<int16_t> voice(size_t samples)
{
    // The phase is accumulated sample by sample, so the pitch can glide between 80 and 160 Hz
    // without jumps in the waveform. The twelfth harmonic peaks at 12 x 160 = 1920 Hz, below the
    // 4000 Hz limit of 8 kHz sampling.
    std::vector<int16_t> out(samples);
    double phase = 0;
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        const double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / 8000.0;
        double v = 0;
        for (int h = 1; h <= 12; ++h) {
            v += std::sin(h * phase) / h;
        }
        // The envelope swings between 0.2 and 1.0 three times a second. The harmonic weights 1/h
        // sum to about 3.1, so the value stays under 6000 x 3.1 = 18600 and fits 16 bits.
        out[i] = static_cast<int16_t>(6000 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return out;
}

// G.711 mu-law encoding of one sample. Example: 1000 plus the bias 132 is 1132, whose top bit is
// bit 10, giving exponent 3; 1132 >> 6 is 17, so the mantissa is 1, and the complement of 0x31 is
// 0xCE.
uint8_t mulaw(int16_t pcm)
{
    int sample = pcm;
    const int sign = sample < 0 ? 0x80 : 0;
    // Clipping at 32635 keeps the biased value within 32767, so its top bit is bit 14 at most. The
    // bias also sets bit 7 or higher even for silence, so the exponent search has a bit to find; 0
    // encodes as 0xFF. Working in int lets abs take -32768.
    sample = std::min(std::abs(sample), 32635) + 0x84;
    int exponent = 7;
    for (int mask = 0x4000; exponent > 0 && (sample & mask) == 0; mask >>= 1) {
        --exponent;
    }
    return static_cast<uint8_t>(~(sign | (exponent << 4) | ((sample >> (exponent + 3)) & 0x0F)));
}

// Inverse of mulaw, up to quantisation: 0xCE complements to 0x31, (8 + 132) << 3 is 1120, and
// taking off the bias gives 988 for the original 1000. 0xFF gives exactly 0.
int16_t mulawExpand(uint8_t code)
{
    code = static_cast<uint8_t>(~code);
    const int t = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    return static_cast<int16_t>((code & 0x80) != 0 ? 0x84 - t : t - 0x84);
}

// Cuts the signal into whole 160-sample frames, one byte per sample; a shorter tail is dropped.
std::vector<std::vector<uint8_t>> pcmuFrames(const std::vector<int16_t>& pcm)
{
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples) {
        std::vector<uint8_t> frame(kFrameSamples);
        for (size_t i = 0; i < kFrameSamples; ++i) {
            frame[i] = mulaw(pcm[at + i]);
        }
        frames.push_back(frame);
    }
    return frames;
}

// One encoder runs through all frames in order, because Opus carries state from frame to frame. At
// 16 kbit/s a 20 ms frame averages about 40 bytes, well within the 400 offered.
std::vector<std::vector<uint8_t>> opusFrames(const std::vector<int16_t>& pcm)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(8000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(16000));
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples) {
        std::vector<uint8_t> frame(400);
        const int n = opus_encode(encoder, pcm.data() + at, kFrameSamples, frame.data(), 400);
        // A failed encode leaves an empty frame rather than skipping it, so the list keeps one
        // entry per 20 ms of signal.
        frame.resize(n > 0 ? static_cast<size_t>(n) : 0);
        frames.push_back(frame);
    }
    opus_encoder_destroy(encoder);
    return frames;
}

// Builds the fixed 12-byte RTP header, multi-byte fields in network order, followed by the
// payload. 0x80 means version 2 with no padding, extension or CSRC list, so a PCMU datagram is 12
// + 160 = 172 bytes.
std::vector<uint8_t> rtpDatagram(uint8_t pt, uint32_t ssrc, uint16_t seq, uint32_t ts,
                                 const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> d = {0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                              static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                              static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

struct Figures
{
    // Starts far above a real time, so the first run replaces it under std::min.
    double wallNs = 1e300;
    double cpuNs = 1e300;
    double allocations = 0;
};

// Best wall and CPU time per packet over the runs; one call of tick handles
// `packets` packets.
template <typename Tick>
Figures measure(Tick tick, size_t packets)
{
    // Wall and CPU minima are kept separately and may come from different runs. The tick number
    // goes on rising across runs (run 1 starts at 1500), which lets the receive tick derive a
    // rising sequence number from it.
    Figures best;
    uint64_t allocationsBefore = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Allocations are counted in steady state: after the first run made
        // the talkers and filled their buffers.
        if (run == 1) {
            allocationsBefore = CountingAllocator::count();
        }
        const double wall0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
        const double cpu0 = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kTicksPerRun; ++i) {
            tick(run * kTicksPerRun + i);
        }
        // `packets` only scales the result: with 32 talkers a run is divided by 1500 x 32 = 48000
        // packets.
        const double n = static_cast<double>(kTicksPerRun) * static_cast<double>(packets);
        best.wallNs = std::min(best.wallNs, (PinnedTiming::nowNs(CLOCK_MONOTONIC) - wall0) / n);
        best.cpuNs = std::min(best.cpuNs, (PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0) / n);
    }
    // The count spans runs 1 to 4, hence the division by kRuns - 1 runs of packets.
    best.allocations = static_cast<double>(CountingAllocator::count() - allocationsBefore) /
                       (static_cast<double>(kRuns - 1) * kTicksPerRun * static_cast<double>(packets));
    return best;
}

struct CodecCase
{
    const char* name;
    // Also selects the codec's behaviour in main: 0 means mu-law expansion and 160 timestamp units
    // per frame, and other values mean Opus and 960.
    uint8_t payloadType;
    std::vector<std::vector<uint8_t>> frames;
};

} // namespace

int main()
{
    const int cpu = PinnedTiming::pinToCore();
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("group receive: one 20 ms RTP datagram per talker per tick, decoded at arrival and mixed; "
                "pinned to cpu %d; best of %d runs of %d ticks\n",
                cpu, kRuns, kTicksPerRun);
    std::printf("load average: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);

    // Ten seconds give 80000 samples, or 500 frames per codec, so each run of 1500 ticks goes
    // through the list three times.
    const std::vector<int16_t> pcm = voice(8000 * 10);
    CodecCase codecs[] = {{"PCMU", 0, pcmuFrames(pcm)}, {"Opus", 118, opusFrames(pcm)}};

    std::printf("%-6s %6s %7s %14s %14s %14s %14s %9s %10s %12s\n", "codec", "format", "talkers", "rx wall ns", "rx cpu ns",
                "raw cpu ns", "raw wall ns", "ratio", "allocs/pkt", "talkers/core");
    for (CodecCase& codec : codecs) {
        // The raw reference: the same frames through the library call alone.
        int error = 0;
        OpusDecoder* decoder = opus_decoder_create(8000, 1, &error);
        std::vector<int16_t> out(kFrameSamples * 6);
        // Measured once per codec at 8 kHz mono and used as the reference for all six format and
        // talker combinations, so the ratio at 16 kHz stereo also contains the resampling.
        const Figures raw = measure(
            [&](int tick) {
                const auto& frame = codec.frames[static_cast<size_t>(tick) % codec.frames.size()];
                if (codec.payloadType == 0) {
                    for (size_t i = 0; i < frame.size(); ++i) {
                        out[i] = mulawExpand(frame[i]);
                    }
                } else {
                    opus_decode(decoder, frame.data(), static_cast<opus_int32>(frame.size()), out.data(),
                                static_cast<int>(kFrameSamples), 0);
                }
            },
            1);
        opus_decoder_destroy(decoder);

        for (const auto& [rate, channels] : {std::pair{16000, 2}, std::pair{8000, 1}})
        for (size_t talkers : {1, 8, 32}) {
            // Fresh services, queue and group for each case, so no talker or pooled buffer carries
            // over from the previous one. The services are declared first and so outlive the
            // queue.
            BenchServices services;
            services.policy.audio.internalRate = rate;
            services.policy.audio.internalChannels = channels;
            // The codec manager is given the same format as the policy, before the group is
            // configured.
            services.codecs.setAudioFormat(rate, channels);
            TaskExecutor queue;
            queue.setName("engineMainQ");
            queue.start();
            auto* group = new BenchGroup();
            group->addRef();
            group->setEngine(nullptr, &services);
            group->setTaskExecutor(&queue);
            group->setId("{bench}");
            ConfigurationObjects::Group config;
            config.type = ConfigurationObjects::Group::gtAudio;
            config.id = "{bench}";
            config.appTransport.enabled = true;
            config.appTransport.id = "blackhole";
            config.audio.inputId = -1;
            int32_t code = 0;
            // Configure and join run on the queue, the group's task executor. Waiting also keeps
            // the locals captured by reference valid while the task runs.
            queue.submitAndWait("configure", [&] {
                group->configure(config, code);
                group->join();
            });
            group->onPacketReceiverConnected(0);
            // The empty task waits behind whatever the connected call queued, so the bench thread
            // does not start receiving while that work is running.
            queue.submitAndWait("drain", [] {});
            // From here the group posts nothing (no timers, no connection
            // events): the bench thread is its only thread.

            // Datagrams prepared up front: the timed loop only receives.
            std::vector<std::vector<std::vector<uint8_t>>> datagrams(talkers);
            for (size_t t = 0; t < talkers; ++t) {
                for (size_t f = 0; f < codec.frames.size(); ++f) {
                    // A distinct SSRC per talker (1000, 1001 and so on) makes the group see
                    // separate talkers.
                    datagrams[t].push_back(rtpDatagram(codec.payloadType, static_cast<uint32_t>(1000 + t),
                                                       static_cast<uint16_t>(f),
                                                       static_cast<uint32_t>(f * (codec.payloadType == 0 ? 160 : 960)),
                                                       codec.frames[f]));
                }
            }
            // One 20 ms block of interleaved samples: 16000 / 50 x 2 = 640, or 8000 / 50 x 1 =
            // 160.
            std::vector<int16_t> mix(static_cast<size_t>(rate / 50 * channels));
            std::vector<ReferencedBuffer*> held(talkers);
            const Figures rx = measure(
                [&](int tick) {
                    const size_t f = static_cast<size_t>(tick) % codec.frames.size();
                    for (size_t t = 0; t < talkers; ++t) {
                        auto& d = datagrams[t][f];
                        // Sequence and timestamp keep rising across the loops of the frame list.
                        const uint16_t seq = static_cast<uint16_t>(tick);
                        // When tick 500 returns to frame 0, PCMU carries sequence 500 and
                        // timestamp 80000 instead of repeating 0 and 0. The last tick is 7499, so
                        // the 16-bit sequence does not wrap; more runs or ticks could change that.
                        const uint32_t ts = static_cast<uint32_t>(tick) * (codec.payloadType == 0 ? 160u : 960u);
                        d[2] = static_cast<uint8_t>(seq >> 8);
                        d[3] = static_cast<uint8_t>(seq);
                        d[4] = static_cast<uint8_t>(ts >> 24);
                        d[5] = static_cast<uint8_t>(ts >> 16);
                        d[6] = static_cast<uint8_t>(ts >> 8);
                        d[7] = static_cast<uint8_t>(ts);
                        // Taking and releasing the buffer is inside the timed part, so its cost
                        // counts towards the receive figure.
                        ReferencedBuffer* buffer = services.allocateInboundPacketBuffer(d.data(), d.size());
                        group->processRxPacket(0, buffer);
                        buffer->release();
                    }
                    // One mix per tick, after all talkers have delivered, takes out the same 20 ms
                    // that was put in. Its cost is shared among the talkers' packets.
                    services.speaker.mixSources(mix.data(), mix.size(), nullptr, nullptr);
                },
                talkers);
            // At 2000 ns per packet this gives 1e9 / (2000 x 50) = 10000 talkers. It scales the
            // measured cost linearly rather than running that many.
            const double talkersPerCore = 1e9 / (rx.cpuNs * 50.0);
            std::printf("%-6s %2dk/%dc %7zu %14.0f %14.0f %14.0f %14.0f %9.2f %10.3f %12.0f\n", codec.name, rate / 1000, channels, talkers, rx.wallNs,
                        rx.cpuNs, raw.cpuNs, raw.wallNs, rx.cpuNs / raw.cpuNs, rx.allocations, talkersPerCore);
            // The per-packet figures divide by all talkers, so a talker the group did not keep
            // would make them look too cheap. The mismatch is only printed; the remaining cases
            // still run.
            if (group->activeTalkerCount() != talkers) {
                std::printf("MISMATCH: %zu talkers active, %zu expected\n", group->activeTalkerCount(), talkers);
            }
            // The order matters: leave needs a running queue, and the group is released while the
            // services it points to still exist.
            queue.submitAndWait("leave", [&] { group->leave(false); });
            queue.stop();
            group->release();
        }
    }
    std::printf("\nrx: datagram to decoded frame and its share of the speaker mix, per packet; raw: the codec "
                "library call alone on the same frames; talkers/core: 1 s of CPU / (rx cpu x 50 packets/s)\n");
    return 0;
}
