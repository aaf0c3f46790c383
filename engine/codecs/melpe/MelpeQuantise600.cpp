#include "engine/codecs/melpe/MelpeQuantise600.hpp"

#include <algorithm>

namespace
{

// One entry of a sort: its key and its companions.
struct SortEntry
{
    int16_t key;
    int16_t companion;
    int16_t second;
};

class SortView
{
public:
    SortView(int16_t* keys, int16_t* companion, int16_t* second, int base)
        : _keys(keys), _companion(companion), _second(second), _base(base)
    {
    }

    // Position p counts from 1 in both forms.
    int16_t key(int p) const { return _keys[at(p)]; }

    SortEntry get(int p) const
    {
        const int i = at(p);
        return {_keys[i], _companion != nullptr ? _companion[i] : int16_t{0},
                _second != nullptr ? _second[i] : int16_t{0}};
    }

    void put(int p, const SortEntry& e)
    {
        const int i = at(p);
        _keys[i] = e.key;
        if (_companion != nullptr) {
            _companion[i] = e.companion;
        }
        if (_second != nullptr) {
            _second[i] = e.second;
        }
    }

private:
    int at(int p) const { return p - 1 + _base; }

    int16_t* _keys;
    int16_t* _companion;
    int16_t* _second;
    int _base;
};

}  // namespace

void melpeHeapSort(int16_t* keys, int16_t* companion, int16_t* second, int n, int base)
{
    if (n < 2) {
        return;
    }
    // The 0-based form is the 1-based one shifted by a position: its children
    // 2i + 1 and 2i + 2 are the 1-based children 2p and 2p + 1, so one walk
    // serves both and leaves equal keys in the same order.
    SortView v(keys, companion, second, base);
    int l = n / 2 + 1;
    int ir = n;
    for (;;) {
        SortEntry x;
        if (l > 1) {
            --l;
            x = v.get(l);
        } else {
            x = v.get(ir);
            v.put(ir, v.get(1));
            if (--ir == 1) {
                v.put(1, x);
                return;
            }
        }
        int i = l;
        int j = 2 * l;
        while (j <= ir) {
            if (j < ir && v.key(j) < v.key(j + 1)) {
                ++j;
            }
            if (x.key < v.key(j)) {
                v.put(i, v.get(j));
                i = j;
                j += j;
            } else {
                break;
            }
        }
        v.put(i, x);
    }
}

void melpeVoicingDecisions600(const int16_t* bpvc, int16_t* decisions)
{
    constexpr int16_t kVoiced = 9830;  // 0.6: a band above it is voiced
    std::fill(decisions, decisions + kMelpeBands, int16_t{0});
    if (bpvc[0] < kVoiced + 1) {
        return;
    }
    decisions[0] = 1;
    for (int j = 1; j < kMelpeBands; ++j) {
        decisions[j] = bpvc[j] > kVoiced ? 1 : 0;
    }
    // The top band alone above a silent middle is taken for noise.
    if (bpvc[1] <= kVoiced && bpvc[2] <= kVoiced && bpvc[3] <= kVoiced) {
        decisions[4] = 0;
    }

    // The nearest of the four levels the codebook's frames use.
    auto distance = [&](int voicedBands) {
        int d = 0;
        for (int j = 0; j < kMelpeBands; ++j) {
            d += decisions[j] != (j < voicedBands ? 1 : 0) ? 1 : 0;
        }
        return d;
    };
    const int g = distance(0);
    const int i = distance(1);
    const int p = distance(3);
    const int f = distance(5);
    int level = 0;
    if (p >= f && i >= f && g >= f) {
        level = 5;
    } else if (g >= p && i >= p) {
        level = 3;
    } else {
        level = i <= g ? 1 : 0;
    }
    for (int j = 0; j < kMelpeBands; ++j) {
        decisions[j] = j < level ? 1 : 0;
    }
}
