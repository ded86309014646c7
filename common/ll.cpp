// Linked lists: construction, insertion, linking, removal, navigation and the
// whole-list operations. The pattern searches live in ll_search.cpp.
#include "common/ll.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bounded.h"

namespace {

// Out of memory leaves a list library no sound way on: say where and stop.
[[noreturn]] void ll_fail(const char* op, const char* why) {
    std::fprintf(stderr, "In %s: %s \n", op, why);
    std::exit(-1);
}

// Never returns null, because a failed malloc ends the process with status -1 through ll_fail.
void* ll_alloc(size_t bytes, const char* op) {
    void* p = std::malloc(bytes);
    if (!p) ll_fail(op, "malloc returned NULL");
    return p;
}

// A head has size 0, which InitLL sets, and element sizes must have nonzero low 32 bits, so this
// test tells a head from an element.
inline bool is_elm_node(const LLNode* n) { return static_cast<uint32_t>(n->size) != 0; }

// A size that would read as a head cannot be stored in an element.
inline bool bad_size(uint64_t size) { return static_cast<uint32_t>(size) == 0; }

// Walks k steps forward (or backward) from start. Once the walk comes back to
// start the ring length is known, so the rest is reduced modulo it.
LLNode* step_nodes(LLNode* start, long n) {
    // Step 0 is the start node, so from the head n = 1 reaches the first element and n = -1 the
    // last. With a head and 3 elements (a ring of 4) and n = 10, the walk is back at start after 4
    // steps; rest = (10 - 4) % 4 = 2, and two more steps end on the second element. Negating
    // through unsigned long keeps LONG_MIN from overflowing.
    bool fwd = n >= 0;
    unsigned long k = fwd ? static_cast<unsigned long>(n) : 0UL - static_cast<unsigned long>(n);
    LLNode* p = start;
    for (unsigned long i = 0; i < k; ++i) {
        p = fwd ? p->next : p->prev;
        if (p == start) {
            unsigned long rest = (k - (i + 1)) % (i + 1);
            for (unsigned long j = 0; j < rest; ++j) p = fwd ? p->next : p->prev;
            return p;
        }
    }
    return p;
}

}  // namespace

// ------------------------------------------------------------ node primitives
void l_linit(LLNode* node) {
    // A self-linked node serves both as an empty list head and as a detached element.
    node->next = node;
    node->prev = node;
}

// The new node's links are set first, and pos->next->prev is changed while pos->next still names
// the old successor. Swapping the last two steps would lose that successor.
void l_lafter(LLNode* pos, LLNode* node) {
    node->next = pos->next;
    node->prev = pos;
    pos->next->prev = node;
    pos->next = node;
}

void l_lbefore(LLNode* pos, LLNode* node) { l_lafter(pos->prev, node); }

// The node is left self-linked, so unlinking it a second time changes nothing.
void l_unlink(LLNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    l_linit(node);
}

// ----------------------------------------------------- creation, destruction
LL ConsLL() {
    // The head is a bare LLNode with no data area and size 0.
    LL head = static_cast<LL>(ll_alloc(sizeof(LLNode), "CreatLL"));
    return InitLL(head);
}

LL InitLL(LL head) {
    if (!head) return head;
    l_linit(head);
    head->size = 0;
    return head;
}

// Every element node is passed to free, so elements linked in with the Link functions must be
// blocks that free accepts. The head stays allocated and is left empty.
LL EmptyLL(LL list) {
    if (!list) return list;
    LLNode* p = list->next;
    while (p != list) {
        LLNode* next = p->next;
        std::free(p);
        p = next;
    }
    l_linit(list);
    return list;
}

int DestLL(LL list) {
    if (list) {
        EmptyLL(list);
        std::free(list);
    }
    return 0;
}

// Each element is copied byte for byte together with its size. A null list gives an empty copy.
LL ConsCopyLL(LL list) {
    LL copy = static_cast<LL>(ll_alloc(sizeof(LLNode), "CreatLL"));
    InitLL(copy);
    if (!list) return copy;
    for (LLNode* p = list->next; p != list; p = p->next) {
        LLNode* n = static_cast<LLNode*>(ll_alloc(LL_HEADER_SIZE + p->size, "CreatLL"));
        n->size = p->size;
        std::memcpy(LL_DATA(n), LL_DATA(p), p->size);
        l_lbefore(copy, n);
    }
    return copy;
}

// Each new element holds only a pointer to the data of the matching source element, so the source
// elements must outlive this list.
LL ConsPtrLL(LL list) {
    LL ptrs = static_cast<LL>(ll_alloc(sizeof(LLNode), "CreatLL"));
    InitLL(ptrs);
    if (!list) return ptrs;
    for (LLNode* p = list->next; p != list; p = p->next) {
        LLNode* n = static_cast<LLNode*>(ll_alloc(LL_HEADER_SIZE + sizeof(void*), "CreatLL"));
        n->size = sizeof(void*);
        void* data = LL_DATA(p);
        std::memcpy(LL_DATA(n), &data, sizeof data);
        l_lbefore(ptrs, n);
    }
    return ptrs;
}

// ------------------------------------------------------------------ insertion
void* InsLLf(LLNode* pos, uint64_t size, const void* data, LLLinker linker) {
    // The size check comes first, so a bad size is reported even when pos is null. On success the
    // data is copied, or zero-filled when data is null, and the address of the data is returned.
    if (bad_size(size)) {
        std::fprintf(stderr, "In %s: %s \n", "InsLLf", "element with zero size");
        return nullptr;
    }
    if (!pos || !linker) return nullptr;
    // Keeps LL_HEADER_SIZE + size from wrapping around size_t before malloc.
    if (size > SIZE_MAX - LL_HEADER_SIZE) ll_fail("InsLLf", "malloc returned NULL");
    LLNode* n = static_cast<LLNode*>(ll_alloc(LL_HEADER_SIZE + size, "InsLLf"));
    n->size = size;
    if (data)
        std::memcpy(LL_DATA(n), data, size);
    else
        std::memset(LL_DATA(n), 0, size);
    linker(pos, n);
    return LL_DATA(n);
}

// After the head means first and before the head means last, because the ring closes at the head.
void* InsFirstLLf(LL list, uint64_t size, const void* data) { return InsLLf(list, size, data, l_lafter); }
void* InsLastLLf(LL list, uint64_t size, const void* data) { return InsLLf(list, size, data, l_lbefore); }
void* InsBefLLf(void* elm, uint64_t size, const void* data) {
    return elm ? InsLLf(LL_NODE(elm), size, data, l_lbefore) : nullptr;
}
void* InsAftLLf(void* elm, uint64_t size, const void* data) {
    return elm ? InsLLf(LL_NODE(elm), size, data, l_lafter) : nullptr;
}

// The arguments are strings ending with a null pointer, and each is copied together with its
// terminator. A null list still reads every argument.
LL InsArgvLL(LL list, ...) {
    va_list ap;
    va_start(ap, list);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*)) {
        if (list) InsLastLLf(list, std::strlen(s) + 1, s);
    }
    va_end(ap);
    return list;
}

// Stores an optional key element and then a value element, each 512 bytes and zero-filled, with
// texts cut to 511 characters. Null, empty and "NULL" all count as absent: with no value nothing
// is stored, and with no key only the value is stored. Returns the value element.
void* LL_Ins(LL list, const char* key, const char* value) {
    constexpr size_t kField = 512;  // fixed element size of ini-style pairs
    auto absent = [](const char* s) { return !s || !*s || std::strcmp(s, "NULL") == 0; };
    if (!list || absent(value)) return nullptr;
    char buf[kField];
    if (!absent(key)) {
        std::memset(buf, 0, sizeof buf);
        cm_strlcpy(buf, key, sizeof buf);
        InsLastLLf(list, sizeof buf, buf);
    }
    std::memset(buf, 0, sizeof buf);
    cm_strlcpy(buf, value, sizeof buf);
    return InsLastLLf(list, sizeof buf, buf);
}

// ------------------------------------------- linking caller-allocated elements
void* LinkFirstLL(LL list, void* elm) {
    // The Link functions allocate nothing and set no size, so the element's header must already
    // hold a valid size.
    if (!list || !elm) return nullptr;
    l_lafter(list, LL_NODE(elm));
    return elm;
}
void* LinkLastLL(LL list, void* elm) {
    if (!list || !elm) return nullptr;
    l_lbefore(list, LL_NODE(elm));
    return elm;
}
void* LinkAftLL(void* pos, void* elm) {
    if (!pos || !elm) return nullptr;
    l_lafter(LL_NODE(pos), LL_NODE(elm));
    return elm;
}
void* LinkBefLL(void* pos, void* elm) {
    if (!pos || !elm) return nullptr;
    l_lbefore(LL_NODE(pos), LL_NODE(elm));
    return elm;
}

// Works like InsLLf, but for an element the caller already has: the size is written into its
// header before linking.
void* LinkInsLLf(LLNode* pos, uint64_t size, void* elm, LLLinker linker) {
    if (bad_size(size)) {
        std::fprintf(stderr, "In %s: %s \n", "LinkInsLLf", "element with zero size");
        return nullptr;
    }
    if (!pos || !elm || !linker) return nullptr;
    LLNode* n = LL_NODE(elm);
    n->size = size;
    linker(pos, n);
    return elm;
}
void* LinkInsFirstLLf(LL list, uint64_t size, void* elm) { return LinkInsLLf(list, size, elm, l_lafter); }
void* LinkInsLastLLf(LL list, uint64_t size, void* elm) { return LinkInsLLf(list, size, elm, l_lbefore); }
void* LinkInsBefLLf(void* pos, uint64_t size, void* elm) {
    return pos ? LinkInsLLf(LL_NODE(pos), size, elm, l_lbefore) : nullptr;
}
void* LinkInsAftLLf(void* pos, uint64_t size, void* elm) {
    return pos ? LinkInsLLf(LL_NODE(pos), size, elm, l_lafter) : nullptr;
}

// ------------------------------------------------------------------- removal
void* UnlinkLL(void* elm) {
    // The node stays allocated and self-linked, and a head position or null is returned unchanged.
    if (IsElmLL(elm)) l_unlink(LL_NODE(elm));
    return elm;
}

// Returns the successor's data position, which is the head's position when elm was last. IsElmLL
// rejects that position, so a loop can stop there.
void* UnlinkNeLL(void* elm) {
    if (!IsElmLL(elm)) return elm;
    LLNode* next = LL_NODE(elm)->next;
    l_unlink(LL_NODE(elm));
    return LL_DATA(next);
}

void* UnlinkPrLL(void* elm) {
    if (!IsElmLL(elm)) return elm;
    LLNode* prev = LL_NODE(elm)->prev;
    l_unlink(LL_NODE(elm));
    return LL_DATA(prev);
}

void DelElmLL(void* elm) {
    if (!IsElmLL(elm)) return;
    l_unlink(LL_NODE(elm));
    std::free(LL_NODE(elm));
}

void* DelElmNeLL(void* elm) {
    if (!IsElmLL(elm)) return elm;
    void* next = LL_DATA(LL_NODE(elm)->next);
    DelElmLL(elm);
    return next;
}

void* DelElmPrLL(void* elm) {
    if (!IsElmLL(elm)) return elm;
    void* prev = LL_DATA(LL_NODE(elm)->prev);
    DelElmLL(elm);
    return prev;
}

// ------------------------------------------------------- navigation and tests
void* FirstElmLL(LL list) { return LL_DATA(list->next); }
// On an empty list this, like FirstElmLL, gives the head's data position, which IsElmLL rejects.
void* LastElmLL(LL list) { return LL_DATA(list->prev); }
void* NextElmLL(void* elm) { return LL_DATA(LL_NODE(elm)->next); }
void* PrevElmLL(void* elm) { return LL_DATA(LL_NODE(elm)->prev); }

// Cyclic step: the head is skipped, so the first element follows the last one, and with a single
// element elm itself comes back.
void* NextCElmLL(void* elm) {
    LLNode* n = LL_NODE(elm)->next;
    if (!is_elm_node(n)) n = n->next;
    return LL_DATA(n);
}

void* PrevCElmLL(void* elm) {
    LLNode* n = LL_NODE(elm)->prev;
    if (!is_elm_node(n)) n = n->prev;
    return LL_DATA(n);
}

void* NthElmLL(LL list, long n) { return LL_DATA(step_nodes(list, n)); }
void* RelNthElmLL(void* elm, long n) { return LL_DATA(step_nodes(LL_NODE(elm), n)); }

// Reads the size in the node header in front of p, so p must be null or a data position taken from
// a list.
int IsElmLL(const void* p) { return p && is_elm_node(LL_NODE(p)); }
int IsFirstElmLL(void* elm) { return IsElmLL(elm) && !is_elm_node(LL_NODE(elm)->prev); }
int IsLastElmLL(void* elm) { return IsElmLL(elm) && !is_elm_node(LL_NODE(elm)->next); }
int IsNthElmLL(LL list, long n, void* elm) { return NthElmLL(list, n) == elm; }
int IsEmptyLL(LL list) { return list->next == list; }

long SizeLL(LL list) {
    long n = 0;
    if (!list) return 0;
    for (LLNode* p = list->next; p != list; p = p->next) ++n;
    return n;
}

// Positions count from 1, matching NthElmLL, and 0 means that elm is not in the list.
long IndexElmLL(LL list, void* elm) {
    long i = 0;
    for (LLNode* p = list->next; p != list; p = p->next) {
        ++i;
        if (LL_DATA(p) == elm) return i;
    }
    return 0;
}

// Slot 0 holds the head and slot i the i-th element, so the indexes match IndexElmLL. The array
// comes from malloc, and the caller releases it with free.
void** LookInLL(LL list) {
    size_t n = static_cast<size_t>(SizeLL(list));
    void** arr = static_cast<void**>(ll_alloc((n + 1) * sizeof(void*), "LookInLL"));
    arr[0] = list;
    size_t i = 1;
    for (LLNode* p = list->next; p != list; p = p->next) arr[i++] = LL_DATA(p);
    return arr;
}

// ------------------------------------------------------ whole-list operations
int ApplyLL(LL list, LLApply fn) {
    // Stops at the first nonzero result and returns it. fn may remove its own element but not the
    // next one.
    for (LLNode* p = list->next; p != list;) {
        LLNode* next = p->next;  // fn may delete p
        int r = fn(LL_DATA(p));
        if (r) return r;
        p = next;
    }
    return 0;
}

// Swapping next and prev in every node, the head included, reverses the ring in place.
LL ReverseLL(LL list) {
    LLNode* p = list;
    do {
        LLNode* next = p->next;
        p->next = p->prev;
        p->prev = next;
        p = next;
    } while (p != list);
    return list;
}

// Moves the run first..last, in next order, out of its ring and in front of pos. pos may be in the
// same ring or another one, but not inside the run. Example: ring H a b c with pos = H and first =
// last = a gives H b c a. The source is bridged first, so pos->prev is read after the run has
// left.
void CutPaste(LLNode* pos, LLNode* first, LLNode* last) {
    if (pos == first) return;
    first->prev->next = last->next;
    last->next->prev = first->prev;
    first->prev = pos->prev;
    last->next = pos;
    pos->prev->next = first;
    pos->prev = last;
}

LL MoveListFirstLL(LL dst, LL src) {
    // CutPaste leaves the head of src linked to itself, so src ends up empty.
    if (dst != src && !IsEmptyLL(src)) CutPaste(dst->next, src->next, src->prev);
    return dst;
}
LL MoveListLastLL(LL dst, LL src) {
    if (dst != src && !IsEmptyLL(src)) CutPaste(dst, src->next, src->prev);
    return dst;
}
void* MoveListAftLL(void* pos, LL src) {
    // pos is an element's data position in any list, and the check keeps src's own head from being
    // used as pos.
    if (!IsEmptyLL(src) && LL_NODE(pos) != src) CutPaste(LL_NODE(pos)->next, src->next, src->prev);
    return pos;
}
void* MoveListBefLL(void* pos, LL src) {
    if (!IsEmptyLL(src) && LL_NODE(pos) != src) CutPaste(LL_NODE(pos), src->next, src->prev);
    return pos;
}

namespace {
// The run of `src` in front of `elm`; false when there is none.
bool head_run(LL src, void* elm, LLNode** first, LLNode** last) {
    // Passing the head position of src gives the whole list, since before is then src->prev.
    LLNode* before = LL_NODE(elm)->prev;
    if (before == src) return false;
    *first = src->next;
    *last = before;
    return true;
}
// The run from `elm` to the end of `src`; false when elm is the head position.
bool tail_run(LL src, void* elm, LLNode** first, LLNode** last) {
    if (!IsElmLL(elm)) return false;
    *first = LL_NODE(elm);
    *last = src->prev;
    return true;
}
}  // namespace

LL MoveHeadFirstLL(LL dst, LL src, void* elm) {
    LLNode *f, *l;
    if (dst != src && head_run(src, elm, &f, &l)) CutPaste(dst->next, f, l);
    return dst;
}
LL MoveHeadLastLL(LL dst, LL src, void* elm) {
    LLNode *f, *l;
    if (dst != src && head_run(src, elm, &f, &l)) CutPaste(dst, f, l);
    return dst;
}
void* MoveHeadAftLL(void* pos, LL src, void* elm) {
    LLNode *f, *l;
    if (head_run(src, elm, &f, &l)) CutPaste(LL_NODE(pos)->next, f, l);
    return pos;
}
void* MoveHeadBefLL(void* pos, LL src, void* elm) {
    LLNode *f, *l;
    if (head_run(src, elm, &f, &l)) CutPaste(LL_NODE(pos), f, l);
    return pos;
}
LL MoveTailFirstLL(LL dst, LL src, void* elm) {
    LLNode *f, *l;
    if (dst != src && tail_run(src, elm, &f, &l)) CutPaste(dst->next, f, l);
    return dst;
}
LL MoveTailLastLL(LL dst, LL src, void* elm) {
    LLNode *f, *l;
    if (dst != src && tail_run(src, elm, &f, &l)) CutPaste(dst, f, l);
    return dst;
}
void* MoveTailAftLL(void* pos, LL src, void* elm) {
    LLNode *f, *l;
    if (tail_run(src, elm, &f, &l)) CutPaste(LL_NODE(pos)->next, f, l);
    return pos;
}
void* MoveTailBefLL(void* pos, LL src, void* elm) {
    LLNode *f, *l;
    if (tail_run(src, elm, &f, &l)) CutPaste(LL_NODE(pos), f, l);
    return pos;
}

// ------------------------------------------------------------------- sorting
namespace {
// The comparison travels as qsort_r's context, so sorts in different threads
// do not share it.
int sys_sort_cmp(const void* a, const void* b, void* ctx) {
    // The array holds data pointers and qsort_r passes the addresses of slots, so each is
    // dereferenced once before cmp.
    LLCompare cmp = *static_cast<LLCompare*>(ctx);
    return cmp(*static_cast<void* const*>(a), *static_cast<void* const*>(b));
}

// Sorts a null-terminated chain of n nodes (linked by next only) and returns
// its new first node. Equal nodes keep their order.
LLNode* merge_sort(LLNode* h, size_t n, LLCompare cmp) {
    // The first half takes the extra node: n = 5 gives n1 = 3, so t stops on the third node and
    // the fourth starts b. Taking from a on ties (<= 0) keeps equal nodes in their order.
    if (n <= 1) return h;
    size_t n1 = (n + 1) / 2;
    LLNode* t = h;
    for (size_t i = 1; i < n1; ++i) t = t->next;
    LLNode* b = t->next;
    t->next = nullptr;
    LLNode* a = merge_sort(h, n1, cmp);
    b = merge_sort(b, n - n1, cmp);
    LLNode dummy{};
    LLNode* tail = &dummy;
    while (a && b) {
        if (cmp(LL_DATA(a), LL_DATA(b)) <= 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return dummy.next;
}
}  // namespace

// Sorts an array of data pointers and relinks the nodes in that order. qsort does not promise
// stability, so equal elements may change order, unlike with MergeSortLL.
LL SysSortLL(LL list, LLCompare cmp) {
    size_t n = static_cast<size_t>(SizeLL(list));
    if (n < 2 || !cmp) return list;
    void** arr = static_cast<void**>(ll_alloc(n * sizeof(void*), "SysSortLL"));
    size_t i = 0;
    for (LLNode* p = list->next; p != list; p = p->next) arr[i++] = LL_DATA(p);
    qsort_r(arr, n, sizeof(void*), sys_sort_cmp, &cmp);
    l_linit(list);
    for (i = 0; i < n; ++i) l_lbefore(list, LL_NODE(arr[i]));
    std::free(arr);
    return list;
}

LL MergeSortLL(LL list, LLCompare cmp) {
    size_t n = static_cast<size_t>(SizeLL(list));
    if (n < 2 || !cmp) return list;
    // Breaking the ring makes the chain end in null for merge_sort. The prev links and the ring
    // are rebuilt after the sort.
    list->prev->next = nullptr;
    LLNode* first = merge_sort(list->next, n, cmp);
    LLNode* prev = list;
    for (LLNode* p = first; p; p = p->next) {
        p->prev = prev;
        prev->next = p;
        prev = p;
    }
    prev->next = list;
    list->prev = prev;
    return list;
}
