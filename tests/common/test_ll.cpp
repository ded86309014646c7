// Linked lists: navigation at the edges, deletion while walking, the move
// families, the sorts and the pattern searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/ll.h"

namespace {

// Owns a list for the duration of a test.
struct List {
    // An LL is a ring with a head node. ConsLL builds an empty one, where the head links to
    // itself.
    LL l = ConsLL();
    List() = default;
    // Each int is copied into a new element of sizeof(int) bytes.
    List(std::initializer_list<int> v) {
        for (int x : v) InsLastLLf(l, sizeof x, &x);
    }
    List(std::initializer_list<const char*> v) {
        // Strings are stored with their terminating null.
        for (const char* s : v) InsLastLLf(l, std::strlen(s) + 1, s);
    }
    // DestLL frees the list and its elements. Copying is deleted so two wrappers never destroy the
    // same list.
    ~List() { DestLL(l); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    operator LL() const { return l; }
    // The head's data position is what FirstElmLL returns on an empty list and where every walk
    // stops.
    void* head_pos() const { return LL_DATA(l); }
};

// Checks that next and prev agree all around the ring and that only the head
// reads as a non-element.
::testing::AssertionResult ring_ok(LL l) {
    // Walks forward from the head and checks that both neighbours link back to each node. The
    // 1000000 cap catches a ring that never returns to the head.
    long n = 0;
    for (LLNode* p = l->next; p != l; p = p->next) {
        if (p->next->prev != p || p->prev->next != p) return ::testing::AssertionFailure() << "broken at " << n;
        if (!IsElmLL(LL_DATA(p))) return ::testing::AssertionFailure() << "element " << n << " reads as head";
        if (++n > 1000000) return ::testing::AssertionFailure() << "no way back to the head";
    }
    // The head is checked separately, since the loop never visits it.
    if (l->next->prev != l || l->prev->next != l) return ::testing::AssertionFailure() << "head links";
    return ::testing::AssertionSuccess();
}

// Element pointers are data positions. IsElmLL turning false marks the return to the head.
std::vector<int> ints(LL l) {
    std::vector<int> v;
    for (void* e = FirstElmLL(l); IsElmLL(e); e = NextElmLL(e)) v.push_back(*static_cast<int*>(e));
    return v;
}

std::vector<std::string> texts(LL l) {
    std::vector<std::string> v;
    for (void* e = FirstElmLL(l); IsElmLL(e); e = NextElmLL(e)) v.emplace_back(static_cast<char*>(e));
    return v;
}

// Returns the first element holding value, or null if there is none.
void* elm_with(LL l, int value) {
    for (void* e = FirstElmLL(l); IsElmLL(e); e = NextElmLL(e))
        if (*static_cast<int*>(e) == value) return e;
    return nullptr;
}

// Counts ApplyLL callbacks; a test resets it before use.
int calls = 0;
int count_call(void*) {
    ++calls;
    return 0;
}

}  // namespace

TEST(LinkedList, EmptyListNavigation) {
    List l;
    void* first = FirstElmLL(l);
    EXPECT_EQ(first, l.head_pos());
    EXPECT_EQ(LastElmLL(l), l.head_pos());
    EXPECT_EQ(IsElmLL(first), 0);
    EXPECT_NE(IsEmptyLL(l), 0);
    EXPECT_EQ(SizeLL(l), 0);
    calls = 0;
    // On an empty list the callback never runs and ApplyLL returns 0.
    EXPECT_EQ(ApplyLL(l, count_call), 0);
    EXPECT_EQ(calls, 0);
    // Index 0 is the head. On an empty list index 1 wraps around to the head as well.
    EXPECT_EQ(NthElmLL(l, 0), l.head_pos());
    EXPECT_EQ(NthElmLL(l, 1), l.head_pos());
    EXPECT_EQ(NextCElmLL(first), l.head_pos());
    // Deleting or unlinking the head position is refused.
    EXPECT_EQ(DelElmNeLL(first), first);
    EXPECT_EQ(UnlinkLL(first), first);
    EXPECT_TRUE(ring_ok(l));
}

TEST(LinkedList, NthElementCountsFromOneAndWrapsPastTheHead) {
    List l{10, 20, 30};
    // Index 0 is the head and 1 to 3 are the elements. With 3 elements the ring has 4 positions,
    // so 4 is the head, 5 is 10, 4000000002 mod 4 = 2 is 20, and -1 is the last element.
    EXPECT_EQ(NthElmLL(l, 0), l.head_pos());
    EXPECT_EQ(*static_cast<int*>(NthElmLL(l, 1)), 10);
    EXPECT_EQ(*static_cast<int*>(NthElmLL(l, 3)), 30);
    EXPECT_EQ(NthElmLL(l, SizeLL(l) + 1), l.head_pos());
    EXPECT_EQ(*static_cast<int*>(NthElmLL(l, 5)), 10);
    EXPECT_EQ(*static_cast<int*>(NthElmLL(l, 4L * 1000000000L + 2)), 20);  // reduced, not walked
    EXPECT_EQ(*static_cast<int*>(NthElmLL(l, -1)), 30);
    void* second = NthElmLL(l, 2);
    // Counting from an element can land on the head.
    EXPECT_EQ(*static_cast<int*>(RelNthElmLL(second, 1)), 30);
    EXPECT_EQ(RelNthElmLL(second, 2), l.head_pos());
    EXPECT_EQ(IndexElmLL(l, second), 2);
    EXPECT_EQ(IndexElmLL(l, l.head_pos()), 0);
    EXPECT_TRUE(IsNthElmLL(l, 2, second));
    EXPECT_TRUE(IsFirstElmLL(NthElmLL(l, 1)));
    EXPECT_TRUE(IsLastElmLL(NthElmLL(l, 3)));
    EXPECT_FALSE(IsLastElmLL(second));
    // The C variants skip the head and wrap from last to first and back.
    EXPECT_EQ(*static_cast<int*>(NextCElmLL(NthElmLL(l, 3))), 10);
    EXPECT_EQ(*static_cast<int*>(PrevCElmLL(NthElmLL(l, 1))), 30);

    // LookInLL returns a malloc'd array indexed like NthElmLL, with slot 0 holding the list
    // itself. The caller frees it.
    void** look = LookInLL(l);
    EXPECT_EQ(look[0], static_cast<void*>(l.l));
    EXPECT_EQ(*static_cast<int*>(look[3]), 30);
    std::free(look);
}

TEST(LinkedList, DeleteWhileWalking) {
    List l{1, 2, 3, 4, 5, 6};
    // DelElmNeLL frees e and returns the next position. Calling NextElmLL on e after deleting it
    // would read freed memory, so each pass either deletes or steps, never both.
    for (void* e = FirstElmLL(l); IsElmLL(e);) {
        if (*static_cast<int*>(e) % 2 == 0)
            e = DelElmNeLL(e);
        else
            e = NextElmLL(e);
    }
    EXPECT_EQ(ints(l), (std::vector<int>{1, 3, 5}));
    EXPECT_TRUE(ring_ok(l));

    // Backwards, and an ApplyLL callback that deletes its own element.
    for (void* e = LastElmLL(l); IsElmLL(e);) e = *static_cast<int*>(e) == 3 ? DelElmPrLL(e) : PrevElmLL(e);
    EXPECT_EQ(ints(l), (std::vector<int>{1, 5}));
    // ApplyLL carries on past an element the callback deletes, and ends with the list empty.
    EXPECT_EQ(ApplyLL(l,
                      [](void* e) {
                          DelElmLL(e);
                          return 0;
                      }),
              0);
    EXPECT_EQ(SizeLL(l), 0);
    EXPECT_TRUE(ring_ok(l));

    List stop{1, 2, 3};
    // ApplyLL stops at the first non-zero result and returns it.
    EXPECT_EQ(ApplyLL(stop, [](void* e) { return *static_cast<int*>(e) == 2 ? 7 : 0; }), 7);
}

TEST(LinkedList, InsertLinkCopyReverse) {
    List l;
    EXPECT_EQ(InsLastLLf(l, 0, "x"), nullptr);                  // zero size refused
    EXPECT_EQ(InsLastLLf(l, uint64_t{1} << 32, "x"), nullptr);  // would read as a head
    EXPECT_EQ(SizeLL(l), 0);

    int v = 2;
    // InsFirstLLf returns the new element, which serves as the anchor for the next inserts.
    void* two = InsFirstLLf(l, sizeof v, &v);
    v = 4;
    InsAftLLf(two, sizeof v, &v);
    v = 1;
    InsBefLLf(two, sizeof v, &v);
    v = 3;
    // At this point position 3 holds 4, so 3 lands just before it.
    InsBefLLf(NthElmLL(l, 3), sizeof v, &v);
    EXPECT_EQ(ints(l), (std::vector<int>{1, 2, 3, 4}));

    // A caller-allocated element is freed by the list like its own ones.
    auto* raw = static_cast<char*>(std::malloc(LL_HEADER_SIZE + sizeof(int)));
    void* elm = raw + LL_HEADER_SIZE;
    v = 0;
    std::memcpy(elm, &v, sizeof v);
    // LinkInsFirstLLf records the size itself. LinkLastLL relies on the size already being set,
    // hence the assignment before it.
    EXPECT_EQ(LinkInsFirstLLf(l, sizeof v, elm), elm);
    EXPECT_EQ(LL_NODE(elm)->size, sizeof(int));
    auto* raw2 = static_cast<char*>(std::malloc(LL_HEADER_SIZE + sizeof(int)));
    LL_NODE(raw2 + LL_HEADER_SIZE)->size = sizeof(int);
    v = 5;
    std::memcpy(raw2 + LL_HEADER_SIZE, &v, sizeof v);
    LinkLastLL(l, raw2 + LL_HEADER_SIZE);
    EXPECT_EQ(ints(l), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // ConsCopyLL copies the elements, so reversing the copy leaves l in its order.
    LL copy = ConsCopyLL(l);
    ReverseLL(copy);
    EXPECT_EQ(ints(copy), (std::vector<int>{5, 4, 3, 2, 1, 0}));
    EXPECT_TRUE(ring_ok(copy));
    EXPECT_EQ(ints(l).size(), 6u);  // the source is untouched

    // Each element of ptrs holds a pointer to the matching element of l.
    LL ptrs = ConsPtrLL(l);
    ASSERT_EQ(SizeLL(ptrs), 6);
    EXPECT_EQ(*static_cast<void**>(NthElmLL(ptrs, 2)), NthElmLL(l, 2));
    DestLL(ptrs);
    DestLL(copy);

    // Position 4 holds 3. UnlinkLL detaches it without freeing, so it can be linked back in after
    // 2.
    void* three = NthElmLL(l, 4);
    UnlinkLL(three);
    EXPECT_EQ(ints(l), (std::vector<int>{0, 1, 2, 4, 5}));
    LinkAftLL(NthElmLL(l, 3), three);
    EXPECT_EQ(ints(l), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // CutPaste of a run onto its own first node changes nothing.
    CutPaste(LL_NODE(NthElmLL(l, 2)), LL_NODE(NthElmLL(l, 2)), LL_NODE(NthElmLL(l, 3)));
    EXPECT_EQ(ints(l), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(ring_ok(l));

    List argv;
    // The list of strings ends at a null pointer. The cast makes it pass as a pointer through the
    // variadic call.
    InsArgvLL(argv, "a", "bc", "", static_cast<const char*>(nullptr));
    EXPECT_EQ(texts(argv), (std::vector<std::string>{"a", "bc", ""}));
    // "bc" is stored with its terminator, giving 3 bytes.
    EXPECT_EQ(LL_NODE(NthElmLL(argv, 2))->size, 3u);
}

// A value "NULL" or "" inserts nothing. An empty or "NULL" key stores only the value, and
// otherwise key and value become two elements. Every element is 512 bytes, and the long value
// below is cut to 511 characters.
TEST(LinkedList, LLInsSkipsNullValuesAndEmptyKeys) {
    struct Case {
        const char* key;
        const char* value;
        std::vector<std::string> expect;
    } cases[] = {
        {"k", "NULL", {}}, {"k", "", {}}, {"", "v", {"v"}}, {"NULL", "v", {"v"}}, {"k", "v", {"k", "v"}},
    };
    for (const Case& c : cases) {
        List l;
        void* r = LL_Ins(l, c.key, c.value);
        EXPECT_EQ(texts(l), c.expect) << c.key << "=" << c.value;
        EXPECT_EQ(r != nullptr, !c.expect.empty());
        for (void* e = FirstElmLL(l); IsElmLL(e); e = NextElmLL(e)) EXPECT_EQ(LL_NODE(e)->size, 512u);
    }
    List l;
    std::string long_value(600, 'x');
    char* v = static_cast<char*>(LL_Ins(l, "k", long_value.c_str()));
    EXPECT_EQ(std::strlen(v), 511u);
}

// Every move operation on src {1..5} and dst {10, 20}. A position or element
// is given by its value; 0 stands for the list's head position.
TEST(LinkedList, MoveFamilies) {
    using Op = std::function<void(LL dst, LL src, void* pos, void* elm)>;
    struct Case {
        const char* name;
        Op op;
        int pos;  // in dst
        int elm;  // in src
        std::vector<int> dst, src;
    } cases[] = {
        {"ListFirst", [](LL d, LL s, void*, void*) { MoveListFirstLL(d, s); }, 0, 0, {1, 2, 3, 4, 5, 10, 20}, {}},
        {"ListLast", [](LL d, LL s, void*, void*) { MoveListLastLL(d, s); }, 0, 0, {10, 20, 1, 2, 3, 4, 5}, {}},
        {"ListAft", [](LL, LL s, void* p, void*) { MoveListAftLL(p, s); }, 10, 0, {10, 1, 2, 3, 4, 5, 20}, {}},
        {"ListBef", [](LL, LL s, void* p, void*) { MoveListBefLL(p, s); }, 10, 0, {1, 2, 3, 4, 5, 10, 20}, {}},
        {"HeadFirst", [](LL d, LL s, void*, void* e) { MoveHeadFirstLL(d, s, e); }, 0, 3, {1, 2, 10, 20}, {3, 4, 5}},
        {"HeadLast", [](LL d, LL s, void*, void* e) { MoveHeadLastLL(d, s, e); }, 0, 5, {10, 20, 1, 2, 3, 4}, {5}},
        {"HeadLastOfFirst",
         [](LL d, LL s, void*, void* e) { MoveHeadLastLL(d, s, e); },
         0,
         1,
         {10, 20},
         {1, 2, 3, 4, 5}},
        {"HeadAftAll", [](LL, LL s, void* p, void* e) { MoveHeadAftLL(p, s, e); }, 20, 0, {10, 20, 1, 2, 3, 4, 5}, {}},
        {"HeadBef", [](LL, LL s, void* p, void* e) { MoveHeadBefLL(p, s, e); }, 20, 3, {10, 1, 2, 20}, {3, 4, 5}},
        {"TailFirst", [](LL d, LL s, void*, void* e) { MoveTailFirstLL(d, s, e); }, 0, 4, {4, 5, 10, 20}, {1, 2, 3}},
        {"TailLast", [](LL d, LL s, void*, void* e) { MoveTailLastLL(d, s, e); }, 0, 1, {10, 20, 1, 2, 3, 4, 5}, {}},
        {"TailLastOfHead",
         [](LL d, LL s, void*, void* e) { MoveTailLastLL(d, s, e); },
         0,
         0,
         {10, 20},
         {1, 2, 3, 4, 5}},
        {"TailAft", [](LL, LL s, void* p, void* e) { MoveTailAftLL(p, s, e); }, 10, 5, {10, 5, 20}, {1, 2, 3, 4}},
        {"TailBef", [](LL, LL s, void* p, void* e) { MoveTailBefLL(p, s, e); }, 10, 2, {2, 3, 4, 5, 10, 20}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List src{1, 2, 3, 4, 5};
        List dst{10, 20};
        // A value of 0 maps to the list's head position.
        void* pos = c.pos ? elm_with(dst, c.pos) : dst.head_pos();
        void* elm = c.elm ? elm_with(src, c.elm) : src.head_pos();
        c.op(dst, src, pos, elm);
        EXPECT_EQ(ints(dst), c.dst);
        EXPECT_EQ(ints(src), c.src);
        EXPECT_TRUE(ring_ok(dst));
        EXPECT_TRUE(ring_ok(src));
    }
    // Moving from an empty list, or a list onto itself, changes nothing.
    List empty, dst{10, 20};
    MoveListFirstLL(dst, empty);
    MoveListLastLL(dst, dst);
    EXPECT_EQ(ints(dst), (std::vector<int>{10, 20}));
    EXPECT_TRUE(ring_ok(dst));
}

namespace {
// seq records input order, so the sort checks can see whether equal keys stay stable.
struct Rec {
    int key;
    int seq;
};
// Returns -1, 0 or 1 by comparison, without subtracting, so it cannot overflow.
int by_key(const void* a, const void* b) {
    int x = static_cast<const Rec*>(a)->key, y = static_cast<const Rec*>(b)->key;
    return (x > y) - (x < y);
}
}  // namespace

TEST(LinkedList, SortsOrderAndMergeSortKeepsEqualElementsInOrder) {
    // Sizes cover 0, 1 and 2 at the edges plus 1000. Seeding with n makes each run repeatable, and
    // keys from 0 to 6 produce many ties.
    for (int n : {0, 1, 2, 3, 7, 1000}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(n);
        std::vector<Rec> in;
        for (int i = 0; i < n; ++i) in.push_back({static_cast<int>(rng() % 7), i});
        List merge, sys;
        for (const Rec& r : in) {
            InsLastLLf(merge, sizeof r, &r);
            InsLastLLf(sys, sizeof r, &r);
        }
        std::vector<Rec> want = in;
        std::stable_sort(want.begin(), want.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });

        MergeSortLL(merge, by_key);
        EXPECT_TRUE(ring_ok(merge));
        std::vector<Rec> got;
        for (void* e = FirstElmLL(merge); IsElmLL(e); e = NextElmLL(e)) got.push_back(*static_cast<Rec*>(e));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, want[i].key);
            EXPECT_EQ(got[i].seq, want[i].seq) << "equal keys out of input order at " << i;
        }

        // SysSortLL is checked only for order and count, not for keeping ties in input order.
        SysSortLL(sys, by_key);
        EXPECT_TRUE(ring_ok(sys));
        EXPECT_EQ(SizeLL(sys), n);
        int prev = -1;
        for (void* e = FirstElmLL(sys); IsElmLL(e); e = NextElmLL(e)) {
            EXPECT_LE(prev, static_cast<Rec*>(e)->key);
            prev = static_cast<Rec*>(e)->key;
        }
    }
}

TEST(LinkedListSearch, UriPatternWithEscapedBlank) {
    List l{"backup job 1", "backupjob 2", "restore job 3", "backup job 4"};
    LL list = l;
    LL found = ConsLL();
    EXPECT_EQ(LL_search2(&list, &found, "uri://backup%20job", nullptr, nullptr), 2);
    EXPECT_EQ(texts(found), (std::vector<std::string>{"backup job 1", "backup job 4"}));
    EXPECT_EQ(SizeLL(l), 4);  // the source stays whole with a result list
    DestLL(found);

    // "rev" collects in reverse; an exclude pattern removes its matches; '+'
    // stays a quantifier.
    found = nullptr;
    // A null result pointer lets LL_search2 build the result list, which is freed below. "job"
    // matches all four elements, and "^res" then drops the restore entry.
    EXPECT_EQ(LL_search2(&list, &found, "job", "^res", "rev"), 3);
    EXPECT_EQ(texts(found), (std::vector<std::string>{"backup job 4", "backupjob 2", "backup job 1"}));
    DestLL(found);

    // Without a result list the unwanted elements are deleted from the source.
    EXPECT_EQ(LL_search2(&list, nullptr, "  ", "p+job", "rev"), 3);
    EXPECT_EQ(texts(l), (std::vector<std::string>{"backup job 4", "restore job 3", "backup job 1"}));
}

TEST(LinkedListSearch, BrokenOrRunawayPatternsMatchNothing) {
    // Ninety 'a' followed by '!' make the nested pattern below backtrack without end.
    List l{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "b"};
    LL list = l;
    LL found = ConsLL();
    EXPECT_EQ(LL_search2(&list, &found, "([a", nullptr, nullptr), 0);
    // A catastrophic pattern hits the match limit instead of running on.
    EXPECT_EQ(LL_search2(&list, &found, "^(a|aa)+$", nullptr, nullptr), 0);
    // A broken exclude pattern excludes nothing.
    EXPECT_EQ(LL_search2(&list, &found, nullptr, "([a", nullptr), 2);
    DestLL(found);

    char pat[64] = "(unclosed^";
    // On failure the pattern buffer is left unchanged.
    EXPECT_EQ(i_LL_search(l, pat, sizeof pat), 0);
    EXPECT_STREQ(pat, "(unclosed^");
}

TEST(LinkedListSearch, CopyBackOnlyWithCaret) {
    List l{"", "alpha one", "beta two", "beta three"};
    char pat[2048];
    std::strcpy(pat, "^beta");
    // Two elements match, yet the result is 1. Without a trailing '^' the pattern buffer stays as
    // it was.
    EXPECT_EQ(i_LL_search(l, pat, sizeof pat), 1);
    EXPECT_STREQ(pat, "^beta");

    std::strcpy(pat, "^beta^");
    // A trailing '^' copies the first matching element's text back into the pattern buffer.
    EXPECT_EQ(i_LL_search(l, pat, sizeof pat), 1);
    EXPECT_STREQ(pat, "beta two");

    std::strcpy(pat, "gamma^");
    EXPECT_EQ(i_LL_search(l, pat, sizeof pat), 0);
    EXPECT_STREQ(pat, "gamma^");

    char small[6] = "a.*^";
    // "a.*" skips the empty first element and matches "alpha one", which is then cut to the
    // buffer.
    EXPECT_EQ(i_LL_search(l, small, sizeof small), 1);
    EXPECT_STREQ(small, "alpha");  // cut to the caller's buffer

    LL list = l;
    char out[5];
    // Either match, cut to 4 characters, reads "beta". No match leaves an empty string.
    EXPECT_STREQ(pszLL_search(&list, out, sizeof out, "two|three", nullptr, "rev"), "beta");
    EXPECT_STREQ(pszLL_search(&list, out, sizeof out, "zeta", nullptr, nullptr), "");
}
