#pragma once

// A decoder state bound to a private copy of the process's codebook set, so
// a reconstruction test can set the rows it reads by hand and expect plain
// values.
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

class MelpeEditableDecoder : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(melpeCodebooksReady());
        books = std::make_unique<MelpeCodebooks>(*melpeCodebooks());
        state = std::make_unique<MelpeDecoderState>();
        melpeDecoderInitWith(state.get(), books.get());
    }

    void setRow(MelpeTable table, int row, const std::vector<int16_t>& rowValues)
    {
        const MelpeTableSpec& spec = melpeTableSpec(table);
        ASSERT_EQ(rowValues.size(), spec.columns);
        std::copy(rowValues.begin(), rowValues.end(), books->table(table) + row * spec.columns);
    }

    const int16_t* row(MelpeTable table, int index) const
    {
        return books->table(table) + index * melpeTableSpec(table).columns;
    }

    std::unique_ptr<MelpeCodebooks> books;
    std::unique_ptr<MelpeDecoderState> state;
};
