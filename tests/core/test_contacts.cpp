// Contact keys and the per-key merge.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/collision/contacts.h"

using namespace colmesh;

namespace {

// The tag goes into feature1, and normal, handles and feature2 are the same for all contacts built
// here, so a test can tell from feature1 alone which input contact survived a merge.
ContactData make_contact(Vec3 point, CREAL depth, CUINT32 tag) {
    return ContactData{point, Vec3{0.0f, 0.0f, 1.0f}, depth, nullptr, nullptr, tag, 0};
}

// Indexing does not check against the count, so the tests assert the count before they read an
// item.
struct Contacts {
    ScopedDynArray<ContactData> arr{CONTACT_ARRAY_CAPACITY};
    void add(Vec3 point, CREAL depth, CUINT32 tag) { dynarray_append(arr.a, make_contact(point, depth, tag)); }
    CUINT32 count() const { return arr.a.count; }
    const ContactData& operator[](CUINT32 i) const { return arr.a.items[i]; }
};

}  // namespace

TEST(ContactKey, KnownCells) {
    struct Case {
        Vec3 point;
        std::int32_t key;
    };
    // In the second row X grows by 16 to 17 and Y by 1 to 1, which cancel in the key: (48 - 1) *
    // 16 + 17 = 769, the same as (48 - 0) * 16 + 1 for the origin. The last row gives 768 - 999 =
    // -231, so keys can be negative.
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f}, 769},
        {{0.016f, -0.00076f, 0.0f}, 769},  // different cell, same hash
        {{0.001f, 0.0f, 0.0f}, 770},
        {{1.0f, 1.0f, 1.0f}, 569145},
        {{-1.0f, 0.0f, 0.0f}, -231},  // X = -999
    };
    for (const Case& c : cases)
        EXPECT_EQ(contact_key(c.point), c.key) << c.point.x << ", " << c.point.y << ", " << c.point.z;
}

TEST(ContactKey, OutOfRangeSaturatesAndNaNCountsAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // (Z * 16 - Y) * 16 + X with Z = 3, Y = 0 is 768 + X; the sums wrap.
    EXPECT_EQ(contact_key(Vec3{nan, 0.0f, 0.0f}), 768);
    // The expected sum is formed in unsigned arithmetic, where wrapping is defined, and then cast.
    // 768 + 0x7fffffff is 0x800002ff, so a huge positive x ends up with a very negative key.
    EXPECT_EQ(contact_key(Vec3{1e30f, 0.0f, 0.0f}), static_cast<std::int32_t>(768u + 0x7fffffffu));
    EXPECT_EQ(contact_key(Vec3{inf, 0.0f, 0.0f}), static_cast<std::int32_t>(768u + 0x7fffffffu));
    EXPECT_EQ(contact_key(Vec3{-1e30f, 0.0f, 0.0f}), static_cast<std::int32_t>(768u + 0x80000000u));
    EXPECT_EQ(contact_key(Vec3{-inf, 0.0f, 0.0f}), static_cast<std::int32_t>(768u + 0x80000000u));
    // Y = INT32_MAX for y -> -inf; Z = INT32_MAX for z -> +inf; NaN z gives Z = 0.
    EXPECT_EQ(contact_key(Vec3{0.0f, -1e30f, 0.0f}), static_cast<std::int32_t>((48u - 0x7fffffffu) * 16u + 1u));
    EXPECT_EQ(contact_key(Vec3{0.0f, 0.0f, 1e30f}), -255);  // 0x7fffffff * 256 + 1 wraps to 0xffffff01
    EXPECT_EQ(contact_key(Vec3{0.0f, 0.0f, nan}), 1);
    // Scaled values that round to exactly 2^31 saturate; -2^31 is in range.
    EXPECT_EQ(2147483.647f * 1000.0f + 1.0f, 2147483648.0f);
    // Floats near this value are 0.25 apart, so the literal is held as 2147483.75. Times 1000 that
    // rounds to 2^31, one more than an int32 can hold, and X has to stop at 0x7fffffff.
    EXPECT_EQ(contact_key(Vec3{2147483.647f, 0.0f, 0.0f}), static_cast<std::int32_t>(768u + 0x7fffffffu));
    EXPECT_EQ(-2147483.649f * 1000.0f + 1.0f, -2147483648.0f);
    EXPECT_EQ(contact_key(Vec3{-2147483.649f, 0.0f, 0.0f}), static_cast<std::int32_t>(768u + 0x80000000u));
}

TEST(MergeContacts, EmptySourceEmptiesTarget) {
    Contacts source, target;
    target.add(Vec3{1, 2, 3}, 0.5f, 99);
    merge_contacts(source.arr.a, target.arr.a);
    EXPECT_EQ(target.count(), 0u);
}

// The five old contacts have another key than the new one and tags from 100 up, so any that stayed
// behind would show in both the count and the tag.
TEST(MergeContacts, TargetIsEmptiedFirst) {
    Contacts source, target;
    for (CUINT32 i = 0; i < 5; ++i) target.add(Vec3{-5.0f, 0.0f, CREAL(i)}, 0.0f, 100 + i);
    source.add(Vec3{0, 0, 0}, 0.2f, 1);
    merge_contacts(source.arr.a, target.arr.a);
    ASSERT_EQ(target.count(), 1u);
    EXPECT_EQ(target[0].feature1, 1u);
}

// Tag 1 goes with depth 0.1 in both passes, so the same expectations hold whether the lesser depth
// comes first or second.
TEST(MergeContacts, SameKeyKeepsLeastDepthWhicheverCameFirst) {
    for (bool shallow_first : {false, true}) {
        Contacts source, target;
        source.add(Vec3{0, 0, 0}, shallow_first ? 0.1f : 0.3f, shallow_first ? 1 : 2);
        source.add(Vec3{0, 0, 0}, shallow_first ? 0.3f : 0.1f, shallow_first ? 2 : 1);
        merge_contacts(source.arr.a, target.arr.a);
        ASSERT_EQ(target.count(), 1u);
        EXPECT_EQ(target[0].depth, 0.1f);
        EXPECT_EQ(target[0].feature1, 1u);
        EXPECT_EQ(source.count(), 2u);  // the source is left alone
    }
}

// The depths differ by only 0.000005. With small_first false the second contact is the shallower
// one and still does not replace the first, so the kept depth can lie slightly above the least of
// its key.
TEST(MergeContacts, DepthsWithinToleranceKeepTheFirst) {
    for (bool small_first : {false, true}) {
        Contacts source, target;
        source.add(Vec3{0, 0, 0}, small_first ? 0.1f : 0.100005f, 1);
        source.add(Vec3{0, 0, 0}, small_first ? 0.100005f : 0.1f, 2);
        merge_contacts(source.arr.a, target.arr.a);
        ASSERT_EQ(target.count(), 1u);
        EXPECT_EQ(target[0].feature1, 1u) << "small_first=" << small_first;
    }
}

TEST(MergeContacts, MergesByKeyNotByCell) {
    {
        Contacts source, target;
        source.add(Vec3{0, 0, 0}, 0.2f, 1);
        source.add(Vec3{0.016f, -0.00076f, 0.0f}, 0.1f, 2);  // key 769 as well
        merge_contacts(source.arr.a, target.arr.a);
        ASSERT_EQ(target.count(), 1u);
        EXPECT_EQ(target[0].feature1, 2u);
        EXPECT_EQ(target[0].point.x, 0.016f);  // the whole record is replaced
    }
    {
        // The depths are equal and the higher key is added first, so neither depth nor input order
        // could produce the expected result by chance.
        Contacts source, target;
        source.add(Vec3{0.001f, 0, 0}, 0.1f, 1);  // key 770
        source.add(Vec3{0, 0, 0}, 0.1f, 2);       // key 769
        merge_contacts(source.arr.a, target.arr.a);
        ASSERT_EQ(target.count(), 2u);
        EXPECT_EQ(target[0].feature1, 2u);  // ascending keys
        EXPECT_EQ(target[1].feature1, 1u);
    }
}

// Compared as unsigned, the two negative keys would sort after 569145 and the tags would come out
// as 2, 1, 4, 3 instead of 4, 3, 2, 1.
TEST(MergeContacts, KeysCompareAsSigned) {
    Contacts source, target;
    source.add(Vec3{1, 1, 1}, 0.0f, 1);   // 569145
    source.add(Vec3{0, 0, 0}, 0.0f, 2);   // 769
    source.add(Vec3{-1, 0, 0}, 0.0f, 3);  // -231
    source.add(Vec3{-1e30f, 0, 0}, 0.0f, 4);  // most negative of the four
    merge_contacts(source.arr.a, target.arr.a);
    ASSERT_EQ(target.count(), 4u);
    EXPECT_EQ(target[0].feature1, 4u);
    EXPECT_EQ(target[1].feature1, 3u);
    EXPECT_EQ(target[2].feature1, 2u);
    EXPECT_EQ(target[3].feature1, 1u);
}

// Many contacts in a small region, with many shared keys, in several input
// orders: the result has one contact per distinct key, in ascending key
// order, each a copy of a source contact of that key whose depth is within
// the tolerance of the least depth of its key.
TEST(MergeContacts, LargeInputsKeepOnePerKeyInOrder) {
    // The generator is seeded once outside the loop, so each input order also works on newly drawn
    // contacts.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> coord(-0.01f, 0.01f);
    std::uniform_real_distribution<float> depth(0.0f, 0.01f);
    for (int order = 0; order < 4; ++order) {
        Contacts source, target;
        const CUINT32 n = 3000;
        // X runs only from about -9 to 11 here and z has a tenth of the spread of x and y, which
        // makes many of the 3000 contacts share keys.
        for (CUINT32 i = 0; i < n; ++i) source.add(Vec3{coord(rng), coord(rng), coord(rng) * 0.1f}, depth(rng), i);
        std::vector<ContactData> items(source.arr.a.items, source.arr.a.items + n);
        // Order 0 keeps the contacts as drawn. std::sort may arrange equal keys in any way, so the
        // checks below do not expect one particular contact to survive.
        if (order == 1) std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return contact_key(a.point) < contact_key(b.point);
        });
        if (order == 2) std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return contact_key(a.point) > contact_key(b.point);
        });
        if (order == 3)
            for (auto& c : items) c.point = Vec3{0, 0, 0};  // one key for all
        std::copy(items.begin(), items.end(), source.arr.a.items);

        // The map iterates in ascending signed key order, which is the order expected of the
        // target. It holds pointers into items, so items must not be resized or reordered from
        // here on.
        std::map<std::int32_t, std::vector<const ContactData*>> by_key;
        for (const auto& c : items) by_key[contact_key(c.point)].push_back(&c);

        merge_contacts(source.arr.a, target.arr.a);
        // This must stop the test on a mismatch, because the loop below reads one target entry per
        // map entry without a bounds check.
        ASSERT_EQ(target.count(), by_key.size());
        CUINT32 k = 0;
        for (const auto& [key, group] : by_key) {
            const ContactData& kept = target[k++];
            EXPECT_EQ(contact_key(kept.point), key);
            bool from_group = false;
            for (const ContactData* c : group) {
                from_group = from_group || (c->feature1 == kept.feature1 && c->depth == kept.depth);
                // Checking the kept depth against every contact of the group also bounds it by the
                // least one plus the tolerance, whichever contact that is.
                EXPECT_FALSE(kept.depth > c->depth + CONTACT_MERGE_TOLERANCE);
            }
            EXPECT_TRUE(from_group);
        }
    }
}
