// The bounded cache of loaded audio files: what it keeps after each store
// and look-up under its count and byte bounds (least recently used first
// out), and that it holds exactly one reference on what it keeps.

#include "engine/audio/CachedAudioResource.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// A resource of the given number of samples (2 bytes each), with a
// reference for the test.
CachedAudioResource* resourceOf(uint64_t samples)
{
    auto* resource = new CachedAudioResource();
    resource->addRef();
    resource->padTo(samples);
    return resource;
}

std::string contents(const AudioResourceCache& cache, const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& name : names) {
        if (cache.contains(name))
            out += out.empty() ? name : "," + name;
    }
    return out;
}

TEST(AudioResourceCacheTest, EvictsTheLeastRecentlyUsedPastEitherBound)
{
    // Each step stores ("+name:samples") or looks up ("?name"), then the
    // cache holds exactly `holds` (in name order) and `bytes`.
    struct Step
    {
        const char* what;
        bool found;  // look-ups: found; stores: stored
        const char* holds;
        uint64_t bytes;
    };
    const Step steps[] = {
        {"+a:100", true, "a", 200},
        {"+b:100", true, "a,b", 400},
        {"+c:100", true, "a,b,c", 600},
        // A fourth resource is one too many: a, the oldest, goes.
        {"+d:100", true, "b,c,d", 600},
        // A look-up makes b the most recent, so c goes next.
        {"?b", true, "b,c,d", 600},
        {"+e:100", true, "b,d,e", 600},
        {"?c", false, "b,d,e", 600},
        // 700 bytes over the 1000-byte bound: d and then e go, b was used
        // less long ago than both.
        {"?b", true, "b,d,e", 600},
        {"+f:350", true, "b,f", 900},
        // Larger than the whole bound: not stored, nothing else goes.
        {"+g:501", false, "b,f", 900},
        // Storing under a name already held replaces it, counted once.
        {"+b:50", true, "b,f", 800},
        // Exactly the bound fits.
        {"+h:100", true, "b,f,h", 1000},
        // One too many again: f, stored before b was replaced, is the oldest.
        {"+i:1", true, "b,h,i", 302},
    };
    AudioResourceCache cache;
    cache.setLimits(3, 1000);
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string what = step.what;
        const std::string name = what.substr(1, what.find(':') - 1);
        if (what[0] == '+') {
            CachedAudioResource* resource = resourceOf(std::stoull(what.substr(what.find(':') + 1)));
            EXPECT_EQ(cache.insert(name, resource), step.found);
            resource->release();
        } else {
            CachedAudioResource* resource = cache.find(name);
            EXPECT_EQ(resource != nullptr, step.found);
            if (resource != nullptr)
                resource->release();
        }
        EXPECT_EQ(contents(cache, names), step.holds);
        EXPECT_EQ(cache.bytes(), step.bytes);
        EXPECT_LE(cache.size(), cache.maxEntries());
        EXPECT_LE(cache.bytes(), cache.maxBytes());
    }

    // Tighter bounds apply at once; no bound at all keeps nothing.
    cache.setLimits(1, 1000);
    EXPECT_EQ(contents(cache, names), "i");
    cache.setLimits(0, 1000);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
}

TEST(AudioResourceCacheTest, HoldsOneReferenceAndAnEvictedResourceLivesOnWithItsUsers)
{
    AudioResourceCache cache;
    cache.setLimits(1, 1u << 20);
    CachedAudioResource* first = resourceOf(10);
    ASSERT_TRUE(cache.insert("first", first));
    EXPECT_EQ(first->getReferenceCount(), 2);
    CachedAudioResource* again = cache.find("first");
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->getReferenceCount(), 3);
    again->release();

    // Evicted while the test still uses it: the cache's reference goes, the
    // user's stays, and the samples are still there to read.
    CachedAudioResource* second = resourceOf(20);
    ASSERT_TRUE(cache.insert("second", second));
    second->release();
    EXPECT_FALSE(cache.contains("first"));
    EXPECT_EQ(first->getReferenceCount(), 1);
    EXPECT_EQ(first->sampleCount(), 10u);
    first->release();

    // A copy is the user's own: it stays when the cached one goes.
    CachedAudioResource* cached = cache.find("second");
    ASSERT_NE(cached, nullptr);
    CachedAudioResource copy;
    copy.copyFrom(*cached);
    cached->release();
    cache.clear();
    EXPECT_EQ(copy.sampleCount(), 20u);
    EXPECT_EQ(copy.byteSize(), 40u);
}

} // namespace
