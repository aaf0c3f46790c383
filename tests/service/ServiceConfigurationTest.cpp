// The service configuration file: defaults, the required engine policy, the
// identity and its substitution into the status report's file name, the
// overrides and the check of the named network interface.

#include "service/ServiceConfiguration.hpp"

#include "config/ConfigurationJson.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/NetworkInterfaces.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using ConfigurationObjects::QuendServerConfiguration;

namespace
{

// Writes JSON text to a file in a temporary directory, runs loadServiceConfiguration on it and
// compares the filled record and the captured log lines with what the rules demand. The load
// helper does the write and the load in one step; cases that need no file, a raw text or a null
// path call the loader directly. One record, one path and one log serve a whole test, so a second
// load meets the record the first one left and overwrites the same file. Log lines add up across
// loads, so a case that counts them clears the log first.
class ServiceConfigurationFile : public ::testing::Test
{
protected:
    // Writes text as the configuration file and loads it with the overrides.
    bool load(const std::string& text, const char* id = nullptr, const char* certStore = nullptr,
              const char* certStorePassword = nullptr)
    {
        // The file is replaced before the loader runs, so a load never sees the text of the case
        // before it.
        TestSupport::writeFile(path(), text);
        // A null override means that none was given and the file's value stands, while an empty
        // string counts as given. The temporary string behind c_str() lives until the call
        // returns.
        return loadServiceConfiguration(path().c_str(), configuration, id, certStore, certStorePassword);
    }
    std::string path() const { return dir.file("corvelquendd_conf.json"); }

    CapturingLogger log;
    TestSupport::TempDir dir;
    // Not reset between loads on purpose: several tests rely on the loader itself putting keys
    // absent from the new file back to their defaults.
    QuendServerConfiguration configuration;
};

// A braced lower-case GUID, as the loader appends to a generated identity.
const char* kGuidPattern = R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})";

} // namespace

// Dirties two settings, loads a file holding nothing but an empty policy, then compares the whole
// record with a freshly constructed one.
TEST_F(ServiceConfigurationFile, OnlyThePolicyGivesEveryDefaultAndAnIdentityFromHostAndGuid)
{
    // A record filled by an earlier load must not leak into the next one.
    configuration.certStoreFileName = "left over";
    configuration.statusReport.enabled = true;

    ASSERT_TRUE(load(R"({"enginePolicy":{}})"));

    // The generated identity has the form host, dot, braced GUID, so the test asks for the host
    // name itself and an empty one would make the prefix check meaningless.
    const std::string host = Utils::getHostName();
    ASSERT_FALSE(host.empty());
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    ASSERT_EQ(configuration.id.rfind(host + ".", 0), 0u) << configuration.id;
    // The substring starts one past the host's length to skip the dot, and regex_match must
    // consume all of it, so nothing may follow the closing brace.
    EXPECT_TRUE(std::regex_match(configuration.id.substr(host.size() + 1), std::regex(kGuidPattern)))
        << configuration.id;
    const auto warnings = log.texts(ILogger::Level::warning, "main");
    // Exactly one warning: a generated identity is reported once, and no other default is worth a
    // warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "configuration did not specify an id - generated '" + configuration.id + "'");

    QuendServerConfiguration expected;
    // The GUID differs from load to load, so the actual identity is copied over before the two
    // records are compared.
    expected.id = configuration.id;
    EXPECT_TRUE(configuration == expected) << "every other setting keeps its default";
    // The comparison above takes its defaults from the same type, so it would still pass if a
    // default changed. These literals pin the values themselves.
    EXPECT_EQ(configuration.serviceConfigurationFileCheckSecs, 60);
    EXPECT_EQ(configuration.quendConfigurationFileCheckSecs, 60);
    EXPECT_EQ(configuration.statusReport.intervalSecs, 60);
    EXPECT_FALSE(configuration.statusReport.enabled);
    EXPECT_EQ(configuration.externalHealthCheckResponder.listenPort, 0);
    EXPECT_TRUE(configuration.externalHealthCheckResponder.immediateClose);
    EXPECT_TRUE(configuration.internals.watchdog.enabled);
    EXPECT_EQ(configuration.internals.watchdog.intervalMs, 5000);
    EXPECT_EQ(configuration.internals.watchdog.hangDetectionMs, 2000);
    EXPECT_TRUE(configuration.internals.watchdog.abortOnHang);
    EXPECT_EQ(configuration.internals.watchdog.slowExecutionThresholdMs, 100);
    EXPECT_EQ(configuration.internals.housekeeperIntervalMs, 1000);
    EXPECT_EQ(configuration.configurationCheckSignalName, "hcx.7b392d1.${id}") << "never substituted";
    EXPECT_FALSE(configuration.fipsCrypo.enabled);
    EXPECT_EQ(configuration.proxy.port, 0);
    // Holds only if the load cleared the "left over" value set at the start.
    EXPECT_TRUE(configuration.certStoreFileName.empty());
}

TEST_F(ServiceConfigurationFile, EveryKeyIsReadWithTheFormatsTolerantRules)
{
    // Each key gets a value unlike its default where possible, some with the wrong JSON type on
    // purpose: true for an int, 12.9 for an int, "true" and 1 for booleans. A wrong type must not
    // fail the load.
    ASSERT_TRUE(load(R"({
        "id": "node-1",
        "serviceConfigurationFileCheckSecs": 5,
        "quendConfigurationFileName": "/etc/corvelquendd/xlat.json",
        "quendConfigurationFileCommand": "reload",
        "quendConfigurationFileCheckSecs": true,
        "statusReport": {"fileName": "/tmp/s.json", "intervalSecs": 12.9, "enabled": "true", "runCmd": "cmd",
                         "includeGroupDetail": true, "includeSessionDetail": true, "includeSessionGroupDetail": 1},
        "externalHealthCheckResponder": {"listenPort": 8080, "immediateClose": false},
        "internals": {"watchdog": {"enabled": false, "intervalMs": 250}, "housekeeperIntervalMs": 70,
                      "tuning": {"maxPooledRtpMb": 9}},
        "certStoreFileName": "/var/store.certstore",
        "certStorePasswordHex": "A1B2",
        "enginePolicy": {"dataDirectory": "/var/lib/corvel", "networking": {"multicastRejoinSecs": 3}},
        "configurationCheckSignalName": "sig.${id}",
        "fipsCrypto": {"enabled": true},
        "fipsCrypo": {"enabled": true, "path": "/opt/fips", "curves": "P-384"},
        "proxy": {"address": "10.0.0.9", "port": 7070},
        "fennix": {"id": "sm-1", "tokenStart": 5}
    })"));
    EXPECT_EQ(configuration.id, "node-1");
    // The file names an identity, so none is generated and the warning about it must not appear.
    EXPECT_TRUE(log.texts(ILogger::Level::warning, "main").empty());
    EXPECT_EQ(configuration.serviceConfigurationFileCheckSecs, 5);
    EXPECT_EQ(configuration.quendConfigurationFileName, "/etc/corvelquendd/xlat.json");
    EXPECT_EQ(configuration.quendConfigurationFileCommand, "reload");
    EXPECT_EQ(configuration.quendConfigurationFileCheckSecs, 1) << "a boolean counts as 1 for an int";
    EXPECT_EQ(configuration.statusReport.fileName, "/tmp/s.json");
    EXPECT_EQ(configuration.statusReport.intervalSecs, 12) << "truncated toward zero";
    // The text "true" is ignored rather than converted, which leaves the default of false.
    EXPECT_FALSE(configuration.statusReport.enabled) << "text is not a boolean";
    EXPECT_EQ(configuration.statusReport.runCmd, "cmd");
    EXPECT_TRUE(configuration.statusReport.includeGroupDetail);
    EXPECT_TRUE(configuration.statusReport.includeSessionDetail);
    EXPECT_FALSE(configuration.statusReport.includeSessionGroupDetail) << "a number is not a boolean";
    EXPECT_EQ(configuration.externalHealthCheckResponder.listenPort, 8080);
    EXPECT_FALSE(configuration.externalHealthCheckResponder.immediateClose);
    EXPECT_FALSE(configuration.internals.watchdog.enabled);
    EXPECT_EQ(configuration.internals.watchdog.intervalMs, 250);
    // The watchdog object in the file sets only enabled and intervalMs. A key missing from a
    // nested object keeps its own default even though its neighbours were read.
    EXPECT_EQ(configuration.internals.watchdog.hangDetectionMs, 2000);
    EXPECT_EQ(configuration.internals.housekeeperIntervalMs, 70);
    EXPECT_EQ(configuration.internals.tuning.maxPooledRtpMb, 9u);
    EXPECT_EQ(configuration.certStoreFileName, "/var/store.certstore");
    EXPECT_EQ(configuration.certStorePasswordHex, "A1B2");
    EXPECT_EQ(configuration.enginePolicy.dataDirectory, "/var/lib/corvel");
    EXPECT_EQ(configuration.enginePolicy.networking.multicastRejoinSecs, 3);
    EXPECT_EQ(configuration.configurationCheckSignalName, "sig.${id}");
    EXPECT_TRUE(configuration.fipsCrypo.enabled) << "read from the root key spelled \"fipsCrypo\"";
    // The path and the curves appear only under "fipsCrypo", so these two checks tell which of the
    // two similar root keys was read; enabled is true under both.
    EXPECT_EQ(configuration.fipsCrypo.path, "/opt/fips");
    EXPECT_EQ(configuration.fipsCrypo.curves, "P-384");
    EXPECT_EQ(configuration.proxy.address, "10.0.0.9");
    EXPECT_EQ(configuration.proxy.port, 7070);
    // Only state-machine keys: the legacy form, read as the state machine.
    EXPECT_EQ(configuration.fennix.stateMachine.id, "sm-1");
    EXPECT_EQ(configuration.fennix.stateMachine.tokenStart, 5);
    // The id went to the nested state machine, so the outer record's own id must stay empty.
    EXPECT_TRUE(configuration.fennix.id.empty());
}

// Runs each unusable file through the loader and expects a pair of error lines, then checks what a
// failed load leaves in the record and how a missing path is handled.
TEST_F(ServiceConfigurationFile, WithoutAReadableEnginePolicyTheLoadFails)
{
    struct Case
    {
        const char* name;
        const char* text;  // null: no file at all
        const char* reason;
    };
    const Case cases[] = {
        {"no file", nullptr, "No such file or directory (errno 2)"},
        {"empty file", "", "the file is empty"},
        {"not JSON", "{\"enginePolicy\":", "parse error"},
        {"comment", "{\"enginePolicy\":{} /* comment */}", "parse error"},
        {"root is an array", "[{\"enginePolicy\":{}}]", "must be an object"},
        {"every other key but no policy",
         R"({"id":"n","statusReport":{"enabled":true},"proxy":{"address":"a","port":1}})",
         "required key 'enginePolicy' not found"},
        {"policy is not an object", R"({"id":"n","enginePolicy":"default"})", "'enginePolicy' must be an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The file of the previous case must go first, or the "no file" case would load it. The
        // result is ignored because there may be nothing to remove.
        std::remove(path().c_str());
        if (c.text != nullptr) {
            TestSupport::writeFile(path(), c.text);
        }
        // The identity override is given here, yet it cannot make up for a missing or unreadable
        // policy.
        EXPECT_FALSE(loadServiceConfiguration(path().c_str(), configuration, "x", nullptr, nullptr));
        const auto errors = log.texts(ILogger::Level::error, "main");
        // Two lines for each failure: the first names the file, the second gives the reason.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "exception while loading configuration from '" + path() + "'");
        // Only a part of the reason is matched, because the rest of a parse error is the JSON
        // library's own wording.
        EXPECT_NE(errors[1].find(c.reason), std::string::npos) << errors[1];
    }

    // Keys read before the missing policy stay in the record.
    TestSupport::writeFile(path(), R"({"id":"kept","certStoreFileName":"store"})");
    // A failed load is not rolled back, so a caller must go by the returned value and not by
    // whether the record looks filled.
    EXPECT_FALSE(loadServiceConfiguration(path().c_str(), configuration, nullptr, nullptr, nullptr));
    EXPECT_EQ(configuration.id, "kept");
    EXPECT_EQ(configuration.certStoreFileName, "store");

    log.clear();
    // A null and an empty path both stop before any file is opened, with one fatal line each,
    // hence the count of 2 after the log was cleared.
    EXPECT_FALSE(loadServiceConfiguration(nullptr, configuration, nullptr, nullptr, nullptr));
    EXPECT_FALSE(loadServiceConfiguration("", configuration, nullptr, nullptr, nullptr));
    EXPECT_EQ(log.count(ILogger::Level::fatal, "main", "no configuration file - aborting"), 2u);
}

TEST_F(ServiceConfigurationFile, ParseErrorsNeverQuoteTheFileInTheLog)
{
    // A syntax error right inside the certificate store password.
    TestSupport::writeFile(path(), R"({"enginePolicy":{},"certStorePasswordHex":"DEADBEEF5EC12E7)" "\x01" R"("})");
    // The text holds a raw control character inside a JSON string, which JSON forbids, so parsing
    // stops in the middle of the password. It is spliced in from an ordinary literal because raw
    // literals have no escapes.
    EXPECT_FALSE(loadServiceConfiguration(path().c_str(), configuration, "x", nullptr, nullptr));
    const auto lines = log.lines();
    // Without this the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // Searches lines of every level for the first eight characters alone, so a quotation cut
        // short of the full value is caught as well.
        EXPECT_EQ(line.text.find("DEADBEEF"), std::string::npos) << line.text;
    }
}

// Each row combines an identity in the file with an override and gives the resulting identity, or
// null where the loader has to generate one.
TEST_F(ServiceConfigurationFile, IdentityComesFromTheOverrideThenTheFileAndIsCleaned)
{
    struct Case
    {
        const char* fileId;  // null: no "id" key
        const char* override;
        const char* expected;  // null: generated
    };
    // In the third row the space, slash, comma, semicolon and backslash each become one
    // underscore, so the length stays the same. In the fifth an empty override still displaces
    // "from-file", and the empty result then leads to a generated identity.
    const Case cases[] = {
        {"from-file", nullptr, "from-file"},
        {"from-file", "from-command-line", "from-command-line"},
        {nullptr, "my node/1,a;b\\c", "my_node_1_a_b_c"},
        {"tab\there", nullptr, "tab_here"},
        {"from-file", "", nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.override != nullptr ? c.override : "(no override)");
        log.clear();
        // The explicit object() makes the policy an empty JSON object, as the loader requires.
        // Building the document in code also lets dump() escape the tab and the backslash
        // properly.
        nlohmann::json doc = {{"enginePolicy", nlohmann::json::object()}};
        if (c.fileId != nullptr) {
            doc["id"] = c.fileId;
        }
        ASSERT_TRUE(load(doc.dump(), c.override));
        if (c.expected != nullptr) {
            EXPECT_EQ(configuration.id, c.expected);
            EXPECT_TRUE(log.texts(ILogger::Level::warning, "main").empty());
        } else {
            // Searches for the GUID at the end only; the host part before it is covered by the
            // test of the defaults.
            EXPECT_TRUE(std::regex_search(configuration.id, std::regex(std::string(kGuidPattern) + "$")))
                << configuration.id;
            EXPECT_EQ(log.texts(ILogger::Level::warning, "main").size(), 1u);
        }
    }
}

// Follows a file name through two passes: first "${id}" is replaced by the identity, then
// "$@{NAME}" by the environment variable.
TEST_F(ServiceConfigurationFile, StatusFileNameTakesTheIdentityThenTheEnvironment)
{
    // The environment belongs to the whole process, so the names are particular to this test and
    // are removed again at its end.
    ASSERT_EQ(::setenv("CORVEL_T_REPORTS", "/var/reports", 1), 0);
    // A value holding "${id}" is not expanded again: the identity goes in first.
    ASSERT_EQ(::setenv("CORVEL_T_LITERAL", "${id}", 1), 0);
    ::unsetenv("CORVEL_T_UNSET");
    struct Case
    {
        const char* fileName;
        const char* expected;
    };
    // An unset variable expands to nothing, a reference without its closing brace stays as it is
    // written, and "${ID}" is untouched because the match is case-sensitive.
    const Case cases[] = {
        {"/tmp/${id}/status-${id}.json", "/tmp/n1/status-n1.json"},
        {"$@{CORVEL_T_REPORTS}/${id}.json", "/var/reports/n1.json"},
        {"/tmp/$@{CORVEL_T_LITERAL}.json", "/tmp/${id}.json"},
        {"/tmp/$@{CORVEL_T_UNSET}x", "/tmp/x"},
        {"/tmp/$@{CORVEL_T_REPORTS", "/tmp/$@{CORVEL_T_REPORTS"},
        {"/tmp/${ID}.json", "/tmp/${ID}.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        // The double braces matter: a list of pairs that start with text becomes a JSON object,
        // while a single pair would become an array.
        const nlohmann::json doc = {{"enginePolicy", nlohmann::json::object()},
                                    {"statusReport", {{"fileName", c.fileName}}}};
        ASSERT_TRUE(load(doc.dump(), "n1"));
        EXPECT_EQ(configuration.statusReport.fileName, c.expected);
    }

    // An identity that is itself a reference is expanded with the file name:
    // the identity is substituted first.
    const nlohmann::json doc = {{"enginePolicy", nlohmann::json::object()},
                                {"statusReport", {{"fileName", "/r/${id}"}}}};
    // The identity keeps its "$@{...}" through the cleaning, lands in the file name as
    // "/r/$@{CORVEL_T_REPORTS}" and is then expanded. The value starts with a slash of its own,
    // which gives the double slash in the result.
    ASSERT_TRUE(load(doc.dump(), "$@{CORVEL_T_REPORTS}"));
    EXPECT_EQ(configuration.statusReport.fileName, "/r//var/reports");
    ::unsetenv("CORVEL_T_REPORTS");
    ::unsetenv("CORVEL_T_LITERAL");
}

// Two million "${id}" used to take minutes to substitute, and the result had
// no limit; the substitution is bounded like the environment expansion.
TEST_F(ServiceConfigurationFile, StatusFileNameStaysWithinTheExpansionLimit)
{
    // Ten million characters of input, which a two-character identity would turn into four
    // million, far over the limit.
    std::string many;
    for (int i = 0; i < 2000000; ++i) {
        many += "${id}";
    }
    nlohmann::json doc = {{"enginePolicy", nlohmann::json::object()}, {"statusReport", {{"fileName", many}}}};
    log.clear();
    EXPECT_FALSE(load(doc.dump(), "n1"));
    const std::vector<std::string> refused = {"'statusReport.fileName' would be longer than "
                                              + std::to_string(Utils::kMaxExpandedLength)
                                              + " characters once '${id}' is substituted"};
    // The whole list is compared, so this refusal logs one error and not the pair of lines that a
    // parse failure gives.
    EXPECT_EQ(log.texts(ILogger::Level::error, "main"), refused);

    // 32768 references to a two-character identity: exactly the limit.
    std::string references;
    // Half the limit in references, each replaced by two characters, fills the limit exactly. The
    // text before substitution is five characters per reference and so longer than the limit,
    // which shows that the result is measured and not the input.
    for (size_t i = 0; i < Utils::kMaxExpandedLength / 2; ++i) {
        references += "${id}";
    }
    doc["statusReport"]["fileName"] = references;
    ASSERT_TRUE(load(doc.dump(), "n1"));
    EXPECT_EQ(configuration.statusReport.fileName.size(), Utils::kMaxExpandedLength);
    log.clear();
    // With three characters per reference the result would be one and a half times the limit.
    EXPECT_FALSE(load(doc.dump(), "n12")) << "one character more per reference passes the limit";
    EXPECT_EQ(log.texts(ILogger::Level::error, "main"), refused);
}

// An identity with a NUL inside used to be cut at the NUL without a word;
// ports out of range loaded as whatever the 32-bit field made of them.
TEST_F(ServiceConfigurationFile, NulInTheIdentityAndPortsOutOfRangeAreRefusedNamingTheKey)
{
    // The text is given raw, not built as a JSON document, so that numbers such as 1e23 and the
    // escaped NUL reach the parser exactly as written.
    struct Case
    {
        const char* name;
        std::string text;
        const char* reason;  // null: loads
    };
    // The range applies after truncation toward zero: -0.5 becomes 0 and 65535.9 becomes 65535,
    // and both load. A port given as text is not a number at all, so its value is never checked
    // and the default stays.
    const Case cases[] = {
        {"NUL in the id", R"({"enginePolicy":{},"id":"node\u0000evil"})", "'id' must not contain a NUL character"},
        {"health check port -5", R"({"enginePolicy":{},"externalHealthCheckResponder":{"listenPort":-5}})",
         "'externalHealthCheckResponder.listenPort' must be a port number from 0 to 65535, not -5"},
        {"health check port 1e23", R"({"enginePolicy":{},"externalHealthCheckResponder":{"listenPort":1e23}})",
         "'externalHealthCheckResponder.listenPort' must be a port number from 0 to 65535"},
        {"proxy port 70000", R"({"enginePolicy":{},"proxy":{"address":"a","port":70000}})",
         "'proxy.port' must be a port number from 0 to 65535, not 70000"},
        // Its low 32 bits are 80: a field-level check would take it.
        {"proxy port 2^32 + 80", R"({"enginePolicy":{},"proxy":{"address":"a","port":4294967376}})",
         "'proxy.port' must be a port number from 0 to 65535, not 4294967376"},
        {"proxy port -0.5 truncates to 0", R"({"enginePolicy":{},"proxy":{"port":-0.5}})", nullptr},
        {"proxy port 65535.9", R"({"enginePolicy":{},"proxy":{"port":65535.9}})", nullptr},
        {"port as text keeps the default", R"({"enginePolicy":{},"proxy":{"port":"99999"}})", nullptr},
        {"port true", R"({"enginePolicy":{},"externalHealthCheckResponder":{"listenPort":true}})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        TestSupport::writeFile(path(), c.text);
        const bool loaded = loadServiceConfiguration(path().c_str(), configuration, nullptr, nullptr, nullptr);
        if (c.reason == nullptr) {
            EXPECT_TRUE(loaded);
            continue;
        }
        EXPECT_FALSE(loaded);
        const auto errors = log.texts(ILogger::Level::error, "main");
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "exception while loading configuration from '" + path() + "'");
        // A substring is enough here: for 1e23 the row leaves out how the refused value is
        // printed.
        EXPECT_NE(errors[1].find(c.reason), std::string::npos) << errors[1];
    }
    // Both values come from the last row. It has no proxy key, so that port is back at 0, and its
    // listenPort of true counts as 1.
    EXPECT_EQ(configuration.proxy.port, 0);
    EXPECT_EQ(configuration.externalHealthCheckResponder.listenPort, 1);
}

TEST_F(ServiceConfigurationFile, CertificateStoreOverridesReplaceTheFileValues)
{
    // The same text serves all three loads, so any difference in the results comes from the
    // overrides alone.
    const char* text = R"({"id":"n","certStoreFileName":"file.cs","certStorePasswordHex":"0011","enginePolicy":{}})";
    ASSERT_TRUE(load(text));
    EXPECT_EQ(configuration.certStoreFileName, "file.cs");
    EXPECT_EQ(configuration.certStorePasswordHex, "0011");

    // The null in front leaves the identity to the file; the store's name and password are both
    // replaced.
    ASSERT_TRUE(load(text, nullptr, "cli.cs", "AABB"));
    EXPECT_EQ(configuration.certStoreFileName, "cli.cs");
    EXPECT_EQ(configuration.certStorePasswordHex, "AABB");

    // The two overrides are independent: the empty name replaces "file.cs" while the null password
    // lets the file's "0011" through.
    ASSERT_TRUE(load(text, nullptr, "", nullptr));
    EXPECT_EQ(configuration.certStoreFileName, "") << "a given override wins even when empty";
    EXPECT_EQ(configuration.certStorePasswordHex, "0011");
}

// Loads with an interface that exists, by either of its names, and then with one that does not,
// whose refusal must list the interfaces the host has.
TEST_F(ServiceConfigurationFile, NamedInterfaceMustExist)
{
    // The loopback interface exists on every host, by name and by alias.
    for (const char* nic : {"lo", "Local Loopback"}) {
        SCOPED_TRACE(nic);
        const nlohmann::json doc = {{"enginePolicy", {{"networking", {{"defaultNic", nic}}}}}};
        EXPECT_TRUE(load(doc.dump(), "n"));
    }
    EXPECT_TRUE(log.texts(ILogger::Level::fatal, "main").empty());

    const nlohmann::json doc = {{"enginePolicy", {{"networking", {{"defaultNic", "corvel-nonic9"}}}}}};
    EXPECT_FALSE(load(doc.dump(), "n"));
    const auto fatals = log.texts(ILogger::Level::fatal, "main");
    // The test lists the interfaces itself after the load and expects the same entries in the same
    // order, so the host's interfaces must not change in between.
    const auto nics = Utils::getNetworkInterfaces();
    ASSERT_EQ(fatals.size(), 1 + nics.size()) << "one line per interface entry after the message";
    EXPECT_EQ(fatals[0], "interface 'corvel-nonic9' not found found - the following nics are present:");
    bool sawLoopback = false;
    for (size_t i = 0; i < nics.size(); ++i) {
        // Checks only the start of each line, since the addresses and flags differ from host to
        // host.
        EXPECT_EQ(fatals[1 + i].rfind("name='" + nics[i].name + "' (" + nics[i].friendlyName + "), description=", 0),
                  0u)
            << fatals[1 + i];
        // An interface can have one entry per address family, so the IPv4 entry of the loopback is
        // picked out. Its address is known everywhere, which allows the full line to be compared,
        // with only the multicast flag taken from the host.
        if (nics[i].name == "lo" && nics[i].family == AF_INET) {
            sawLoopback = true;
            EXPECT_EQ(fatals[1 + i], "name='lo' (Local Loopback), description=, family=2, addresses='127.0.0.1', "
                                     "available=1, loopBack=1, supportsMulticast=" +
                                         std::to_string(nics[i].supportsMulticast ? 1 : 0));
        }
    }
    // Makes sure the full-line comparison in the loop was reached at least once.
    EXPECT_TRUE(sawLoopback);
}
