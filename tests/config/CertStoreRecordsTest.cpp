// The certificate store document (read tolerantly, written compactly), the
// store descriptor and the certificate descriptor as JSON.

#include "config/CertStoreRecords.hpp"
#include "config/ConfigurationJson.hpp"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// Holds one certificate and one pair, so the counts tell a record left alone (1 and 1) from an
// emptied one (0 and 0). The private key stays empty.
CertStore sampleStore()
{
    CertStore store;
    store.id = "{00000000-1111-2222-3333-444444444444}";
    CertStoreCertificate entry;
    entry.id = "a";
    entry.certificatePem = "PEM";
    entry.tags = "-ca";
    store.certificates.push_back(entry);
    KvPair pair;
    pair.key = "k";
    pair.value = "v";
    store.kvp.push_back(pair);
    return store;
}

} // namespace

TEST(CertStoreDocument, ReadingRefusesNonJsonAndCertificateListsThatDoNotReadWhole)
{
    // The last three members are what the store holds after the call, for refused texts too.
    struct Case
    {
        const char* name;
        const char* text;
        bool accepted;
        const char* id;
        size_t certificates;
        size_t pairs;
    };
    // A refusal has two outcomes. Null or text that does not parse leaves the store untouched, so
    // "old" and the counts 1 and 1 remain. Text that parses replaces the contents, and a bad
    // certificate list then leaves the store empty even where "id" and "kvp" were readable. A
    // missing list is no error, and neither is a root that is not an object: both are accepted
    // with defaults.
    const Case cases[] = {
        {"null", nullptr, false, "old", 1, 1},
        {"empty", "", false, "old", 1, 1},
        {"not JSON", "{\"id\":", false, "old", 1, 1},
        {"text after the value", "{} {}", false, "old", 1, 1},
        {"comment", "{/* c */}", false, "old", 1, 1},
        {"top level array", "[1]", true, "", 0, 0},
        {"id not a string", "{\"id\":5}", true, "", 0, 0},
        {"certificates not an array", "{\"certificates\":{\"id\":\"a\",\"certificatePem\":\"p\"}}", false, "", 0, 0},
        {"one element not an object",
         "{\"certificates\":[{\"id\":\"a\",\"certificatePem\":\"p\"},\"x\"]}", false, "", 0, 0},
        {"one element without certificate",
         "{\"certificates\":[{\"id\":\"a\",\"certificatePem\":\"p\"},{\"id\":\"b\"}]}", false, "", 0, 0},
        {"one element with a numeric id",
         "{\"certificates\":[{\"id\":1,\"certificatePem\":\"p\"}]}", false, "", 0, 0},
        {"a bad element empties the whole record",
         "{\"id\":\"s\",\"kvp\":[{\"key\":\"k\"}],\"certificates\":[{\"id\":\"a\",\"certificatePem\":\"p\"},7]}",
         false, "", 0, 0},
        {"optional texts missing or mistyped",
         "{\"id\":\"s\",\"certificates\":[{\"id\":\"a\",\"certificatePem\":\"p\",\"tags\":7}]}", true, "s", 1, 0},
        {"pairs with an element that is not an object", "{\"kvp\":[3,{\"key\":\"k\"}]}", true, "", 0, 2},
        {"pairs not an array", "{\"kvp\":{\"key\":\"k\"}}", true, "", 0, 0},
        {"unknown keys", "{\"id\":\"s\",\"extra\":[1,2],\"certificates\":[]}", true, "s", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because a store emptied by one case could not show that the
        // next text left it untouched.
        CertStore store = sampleStore();
        store.id = "old";
        EXPECT_EQ(store.deserialize(c.text), c.accepted);
        EXPECT_EQ(store.id, c.id);
        EXPECT_EQ(store.certificates.size(), c.certificates);
        EXPECT_EQ(store.kvp.size(), c.pairs);
    }

    CertStore store;
    ASSERT_TRUE(store.deserialize(
        "{\"certificates\":[{\"id\":\"a\",\"certificatePem\":\"p\"}],\"kvp\":[1,{\"key\":\"k\",\"value\":\"v\"}]}"));
    // Only id and certificatePem are required of a certificate; the other two texts read as empty
    // when missing.
    EXPECT_EQ(store.certificates[0].privateKeyPem, "");
    EXPECT_EQ(store.certificates[0].tags, "");
    // The element 1 is not an object, yet it keeps its place as an empty pair, so positions in kvp
    // match those in the document. Certificates are stricter: one such element refuses the list.
    EXPECT_EQ(store.kvp[0], KvPair());
    EXPECT_EQ(store.kvp[1].value, "v");
}

TEST(CertStoreDocument, WritingIsCompactSortedAndComplete)
{
    std::string text;
    ASSERT_TRUE(CertStore().serialize(text));
    // Empty lists and an empty id are written rather than left out, so the three keys are there
    // even for a new store.
    EXPECT_EQ(text, R"({"certificates":[],"id":"","kvp":[]})");

    CertStore store = sampleStore();
    // The two UTF-8 bytes of the umlaut must go out as they are, not as an escape sequence.
    store.kvp[0].value = "Zürich";
    ASSERT_TRUE(store.serialize(text));
    EXPECT_EQ(text, "{\"certificates\":[{\"certificatePem\":\"PEM\",\"id\":\"a\",\"privateKeyPem\":\"\",\"tags\":\"-ca\"}],"
                    "\"id\":\"{00000000-1111-2222-3333-444444444444}\",\"kvp\":[{\"key\":\"k\",\"value\":\"Zürich\"}]}");
    CertStore reread;
    ASSERT_TRUE(reread.deserialize(text.c_str()));
    EXPECT_EQ(reread, store);

    // A field that is not UTF-8 cannot be written: no text rather than a
    // document missing it.
    store.certificates[0].tags = "\xc3\x28";
    // \x28 is an opening parenthesis, not a continuation byte, so the sequence begun by \xc3 is
    // broken. text still holds the earlier document here, which shows that a failed write clears
    // it.
    EXPECT_FALSE(store.serialize(text));
    EXPECT_EQ(text, "");
}

TEST(CertStoreDescriptorJson, CertificateTextOnlyWhenPresent)
{
    CertStoreDescriptor descriptor;
    EXPECT_EQ(serialize(descriptor, -1), R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})");

    descriptor.id = "{ID}";
    descriptor.fileName = "/var/lib/store.bin";
    descriptor.version = 1;
    // The two elements differ in certificatePem: set here, its key is written; unset in the
    // second, the key is missing instead of empty. hasPrivateKey and tags are written for both.
    // The descriptor tells only that a private key exists and does not carry its text.
    CertStoreCertificateElement withText;
    withText.id = "a";
    withText.hasPrivateKey = true;
    withText.certificatePem = "PEM";
    withText.tags = "t";
    CertStoreCertificateElement withoutText;
    withoutText.id = "b";
    descriptor.certificates = {withText, withoutText};
    descriptor.kvp = sampleStore().kvp;
    EXPECT_EQ(serialize(descriptor, -1),
              "{\"certificates\":[{\"certificatePem\":\"PEM\",\"hasPrivateKey\":true,\"id\":\"a\",\"tags\":\"t\"},"
              "{\"hasPrivateKey\":false,\"id\":\"b\",\"tags\":\"\"}],\"fileName\":\"/var/lib/store.bin\",\"flags\":0,"
              "\"id\":\"{ID}\",\"kvp\":[{\"key\":\"k\",\"value\":\"v\"}],\"version\":1}");
}

TEST(CertificateDescriptorJson, AllTwelveKeysAlways)
{
    CertificateDescriptor descriptor;
    // Unlike the store descriptor's elements, this record writes certificatePem even when it is
    // empty.
    EXPECT_EQ(serialize(descriptor, -1),
              "{\"certificatePem\":\"\",\"fingerprint\":\"\",\"issuer\":\"\",\"issuerElements\":[],\"notAfter\":\"\","
              "\"notBefore\":\"\",\"publicKeyPem\":\"\",\"selfSigned\":false,\"serial\":\"\",\"subject\":\"\","
              "\"subjectElements\":[],\"version\":0}");
    CertificateSubjectElement element;
    element.name = "CN";
    // The equals sign inside the value stays unambiguous because name and value are separate
    // members, not one joined text.
    element.value = "a=b";
    descriptor.subjectElements.push_back(element);
    descriptor.selfSigned = true;
    descriptor.version = 3;
    const json written = json::parse(serialize(descriptor, -1));
    EXPECT_EQ(written["subjectElements"], json::parse(R"([{"name":"CN","value":"a=b"}])"));
    // The kinds are checked apart from the values: nlohmann::json treats 3.0 and 3 as equal, but
    // 3.0 would fail is_number_integer.
    EXPECT_TRUE(written["selfSigned"].is_boolean());
    EXPECT_TRUE(written["version"].is_number_integer());
    // A text that cannot be written gives "{}".
    descriptor.subject = "\xff";
    // The byte \xff never occurs in UTF-8, and this one bad field costs the whole text, not just
    // the subject. CertStore::serialize can return false; here the returned text is the only sign
    // of failure.
    EXPECT_EQ(serialize(descriptor, -1), "{}");
}
