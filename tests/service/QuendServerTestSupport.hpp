#pragma once

// A QuendServer started against FakeEngine with recording back-end clients,
// a manual steady clock and a captured standard output, plus the steps a
// test plays as the engine: engine started, ticks, device control.

#include "service/QuendServer.hpp"
#include "tests/service/FakeEngine.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ServerTest
{

// Group definitions: audio groups with a language and a voice each.
inline std::string groupsJson(const std::vector<std::string>& ids)
{
    std::string text = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        text += (i ? "," : "") + std::string("{\"type\":1,\"id\":\"") + ids[i] + "\",\"name\":\"n-" + ids[i] +
                "\",\"languageCode\":\"l-" + ids[i] + "\",\"synVoice\":\"v-" + ids[i] + "\"}";
    }
    return text + "]";
}

// One enabled type-0 session of the groups.
inline std::string sessionJson(const std::string& id, const std::vector<std::string>& groups, bool enabled = true)
{
    std::string text = "{\"id\":\"" + id + "\",\"type\":0,\"enabled\":" + (enabled ? "true" : "false") + ",\"groups\":[";
    for (size_t i = 0; i < groups.size(); ++i) {
        text += (i ? "," : "") + std::string("{\"id\":\"") + groups[i] + "\"}";
    }
    return text + "]}";
}

// first, first + 1, ...: speech whose every sample says where it belongs.
inline std::vector<int16_t> ramp(size_t count, int16_t first)
{
    std::vector<int16_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    }
    return values;
}

// Samples as the back end sends and receives them: little-endian bytes.
inline std::vector<uint8_t> littleEndian(const std::vector<int16_t>& values)
{
    std::vector<uint8_t> bytes;
    for (int16_t v : values) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xff));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    return bytes;
}

class Server : public ::testing::Test
{
protected:
    // Writes the translation configuration and starts the server.
    bool startWith(const std::string& xlatText)
    {
        TestSupport::writeFile(dir.file("xlat.json"), xlatText);
        configuration.quendConfigurationFileName = dir.file("xlat.json");
        configuration.id = "test-daemon";
        configuration.proxy.address = "127.0.0.1";
        configuration.proxy.port = 1;
        if (out != nullptr) {
            std::fclose(out);
        }
        out = std::tmpfile();
        QuendServer::Environment env;
        env.engine = engine.calls();
        env.steadyNowMs = [this] { return clockMs.load(); };
        env.out = out;
        env.allowWatchdog = false;
        env.runHousekeepingTimer = runHousekeepingTimer;
        env.hostName = [] { return std::string("test-host"); };
        env.proxyClientFactory = [this](const std::string&, int, const std::string& description) {
            auto client = std::make_unique<RecordingProxyClient>(description);
            clients.push_back(client.get());
            return client;
        };
        server = std::make_unique<QuendServer>(configuration, std::move(env));
        return server->start();
    }

    void TearDown() override
    {
        server.reset();
        if (out != nullptr) {
            std::fclose(out);
        }
    }

    void engineStarted()
    {
        engine.callbacks.onEngineStarted("{}");
        ASSERT_TRUE(server->waitForMainQueue());
    }

    // One tick: its three phases, then wait for their tasks; the clock then
    // moves on by msPerTick.
    void tick(uint64_t number)
    {
        engine.tick(1, number);
        engine.tick(2, number - 1);
        engine.tick(3, number);
        ASSERT_TRUE(server->waitForMainQueue());
        clockMs += msPerTick;
    }

    // Creates and starts an instance of every registered device, in
    // registration order; returns the instance ids.
    std::vector<int32_t> openDevices()
    {
        std::vector<int32_t> instances;
        for (const auto& call : engine.callsNamed("corvelAudioDeviceRegister")) {
            const auto id = static_cast<int16_t>(call.number);
            const int32_t instance = engine.deviceCallback(id, 0, EngineSeam::kAudioDeviceOpCreateInstance, 0);
            engine.deviceCallback(id, static_cast<int16_t>(instance), EngineSeam::kAudioDeviceOpStart, 0);
            instances.push_back(instance);
        }
        EXPECT_TRUE(server->waitForMainQueue());
        return instances;
    }

    void groupEvent(CorvelEventI_t slot, const char* group)
    {
        slot(group, "{}");
        ASSERT_TRUE(server->waitForMainQueue());
    }

    std::string output()
    {
        std::fflush(out);
        std::rewind(out);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), out)) > 0) {
            text.append(buffer, n);
        }
        return text;
    }

    RecordingProxyClient* clientOf(const std::string& groupId)
    {
        for (RecordingProxyClient* client : clients) {
            if (client->json()["id"] == "p-" + groupId) {
                return client;
            }
        }
        return nullptr;
    }

    CapturingLogger log;
    TestSupport::TempDir dir;
    FakeEngine engine;
    ConfigurationObjects::QuendServerConfiguration configuration;
    std::atomic<int64_t> clockMs{1000000};
    int64_t msPerTick = 0;
    // Set before startWith: the server's environment switch of that name.
    bool runHousekeepingTimer = true;
    std::FILE* out = nullptr;
    std::vector<RecordingProxyClient*> clients;
    std::unique_ptr<QuendServer> server;
};

} // namespace ServerTest
