// Transform throughput for the media path's packet sizes (160 bytes: 20 ms
// of G.711; 1400 bytes: a full datagram), encrypting and decrypting, with
// and without an IV pool, against the raw EVP calls that do the same
// cipher work on the same data in the same run.  The ratio printed is the
// layer's time over the raw time: the cost of the framing and checks.

#include "bench/common/RatioReporter.hpp"
#include "crypto/Transformer.hpp"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

const EVP_CIPHER* evpCipher(int cipher)
{
    return cipher == Crypto::kCipherAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
}

struct Fixture
{
    explicit Fixture(size_t length) : plain(length), packet(length + 32), out(length + 32), pool(8192)
    {
        RAND_bytes(key, sizeof key);
        RAND_bytes(plain.data(), static_cast<int>(plain.size()));
        RAND_bytes(pool.data(), static_cast<int>(pool.size()));
    }
    uint8_t key[32];
    std::vector<uint8_t> plain;
    std::vector<uint8_t> packet;
    std::vector<uint8_t> out;
    std::vector<uint8_t> pool;
};

// args: cipher, packet bytes, pool (0/1)
void layerEncrypt(benchmark::State& state)
{
    Fixture f(static_cast<size_t>(state.range(1)));
    auto encryptor = Crypto::newEncryptor(static_cast<int>(state.range(0)), f.key, 256);
    if (state.range(2) != 0) {
        encryptor->setIvPool(f.pool.data(), f.pool.size());
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(encryptor->transform(f.plain.data(), f.plain.size(), 0, f.packet.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void layerDecrypt(benchmark::State& state)
{
    Fixture f(static_cast<size_t>(state.range(1)));
    int cipher = static_cast<int>(state.range(0));
    auto encryptor = Crypto::newEncryptor(cipher, f.key, 256);
    auto decryptor = Crypto::newDecryptor(cipher, f.key, 256);
    if (state.range(2) != 0) {
        encryptor->setIvPool(f.pool.data(), f.pool.size());
        decryptor->setIvPool(f.pool.data(), f.pool.size());
    }
    uint64_t n = encryptor->transform(f.plain.data(), f.plain.size(), 0, f.packet.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(decryptor->transform(f.packet.data(), n, 0, f.out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

// The reference: one context keyed once, a fresh random IV and the cipher
// pass per packet, exactly the EVP work of the layer without the framing.
void rawEncrypt(benchmark::State& state)
{
    Fixture f(static_cast<size_t>(state.range(1)));
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, evpCipher(static_cast<int>(state.range(0))), nullptr, f.key, nullptr);
    for (auto _ : state) {
        uint8_t* iv = f.packet.data();
        RAND_bytes(iv, 16);
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv);
        int written = 0;
        int last = 0;
        EVP_EncryptUpdate(context, f.packet.data() + 16, &written, f.plain.data(), static_cast<int>(f.plain.size()));
        EVP_EncryptFinal_ex(context, f.packet.data() + 16 + written, &last);
        benchmark::DoNotOptimize(written + last);
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void rawDecrypt(benchmark::State& state)
{
    Fixture f(static_cast<size_t>(state.range(1)));
    int cipher = static_cast<int>(state.range(0));
    auto encryptor = Crypto::newEncryptor(cipher, f.key, 256);
    uint64_t n = encryptor->transform(f.plain.data(), f.plain.size(), 0, f.packet.data());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(context, evpCipher(cipher), nullptr, f.key, nullptr);
    for (auto _ : state) {
        EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, f.packet.data());
        int written = 0;
        int last = 0;
        EVP_DecryptUpdate(context, f.out.data(), &written, f.packet.data() + 16, static_cast<int>(n - 16));
        EVP_DecryptFinal_ex(context, f.out.data() + written, &last);
        benchmark::DoNotOptimize(written + last);
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void packetSizes(benchmark::internal::Benchmark* b, bool withPool)
{
    for (int cipher : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20}) {
        for (int bytes : {160, 1400}) {
            b->Args({cipher, bytes, 0});
            if (withPool) {
                b->Args({cipher, bytes, 1});
            }
        }
    }
    b->ArgNames({"cipher", "bytes", "pool"});
}

BENCHMARK(rawEncrypt)->Apply([](auto* b) { packetSizes(b, false); });
BENCHMARK(layerEncrypt)->Apply([](auto* b) { packetSizes(b, true); });
BENCHMARK(rawDecrypt)->Apply([](auto* b) { packetSizes(b, false); });
BENCHMARK(layerDecrypt)->Apply([](auto* b) { packetSizes(b, true); });

} // namespace

int main(int argc, char** argv)
{
    // Each layer run against the raw run of the same operation, cipher and
    // size: the layer's time over the raw time (1.00 = no overhead).
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* op : {"Encrypt", "Decrypt"}) {
        for (int cipher : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20}) {
            for (int bytes : {160, 1400}) {
                const std::string args = "/cipher:" + std::to_string(cipher) + "/bytes:" + std::to_string(bytes);
                for (int pool : {0, 1}) {
                    pairs.emplace_back(std::string("layer") + op + args + "/pool:" + std::to_string(pool),
                                       std::string("raw") + op + args + "/pool:0");
                }
            }
        }
    }
    return runWithRatios(argc, argv, std::move(pairs));
}
