// Linked lists of the common runtime: circular doubly-linked lists with a
// head sentinel, whose elements carry their data inline behind a three-word
// header. Every variable-length collection of the library (ini value lists,
// process lists, split strings) is kept in one of these.
//
// Layout: a node is {next, prev, size}; an element's data follows its header
// at once, and an element is always addressed by its data pointer. The head
// is a node with size 0; the address just behind the head's header (its
// "data position") is the end marker of every walk, where IsElmLL gives 0.
// A node counts as an element when the low 32 bits of its size are non-zero.
//
// Ownership: an element is one allocation (header plus data) owned by its
// list; DelElmLL, EmptyLL and DestLL free it. Elements given to the Link...
// operations must come from malloc with LL_HEADER_SIZE bytes in front of the
// data, because the same delete operations free them.
//
// Out of memory in an allocating operation writes "In <op>: malloc returned
// NULL" to standard error and ends the process with exit status -1.
//
// No locking: a list belongs to one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

struct LLNode {
    LLNode* next;   // next node: an element, or the head
    LLNode* prev;   // previous node
    uint64_t size;  // data bytes of an element; 0 for the head
};
static_assert(sizeof(LLNode) == 24, "three-word element header");

// A list handle is its head node.
using LL = LLNode*;

// Bytes in front of an element's data.
constexpr size_t LL_HEADER_SIZE = sizeof(LLNode);

// Header of the element whose data is at `elm` (the head for its data position).
inline LLNode* LL_NODE(const void* elm) {
    return reinterpret_cast<LLNode*>(const_cast<char*>(static_cast<const char*>(elm)) - LL_HEADER_SIZE);
}
// Data pointer of a node.
inline void* LL_DATA(LLNode* node) { return reinterpret_cast<char*>(node) + LL_HEADER_SIZE; }

// A node primitive used to place a new node next to a position.
using LLLinker = void (*)(LLNode* pos, LLNode* node);
// Element comparison for the sorts: <0, 0, >0 like strcmp.
using LLCompare = int (*)(const void* a, const void* b);
// Callback of ApplyLL; a non-zero result stops the walk.
using LLApply = int (*)(void* elm);

// ------------------------------------------------------------ node primitives
// Makes `node` a ring of its own (next = prev = node).
void l_linit(LLNode* node);
// Links `node` into the ring of `pos`, right after `pos`.
void l_lafter(LLNode* pos, LLNode* node);
// Links `node` into the ring of `pos`, right before `pos`.
void l_lbefore(LLNode* pos, LLNode* node);
// Takes `node` out of its ring and makes it a ring of its own.
void l_unlink(LLNode* node);

// ----------------------------------------------------- creation, destruction
// New empty list (allocated head).
LL ConsLL();
// Prepares a caller-owned head as an empty list; returns it.
LL InitLL(LL head);
// Frees every element; the list stays usable and empty. Returns it.
LL EmptyLL(LL list);
// Frees every element and the head (which must come from ConsLL...). Returns 0.
int DestLL(LL list);
// New list with a copy of every element of `list`, same sizes, same order.
LL ConsCopyLL(LL list);
// New list whose elements are 8-byte pointers to the data of the elements
// of `list`, in order. The pointed-to data still belongs to `list`.
LL ConsPtrLL(LL list);

// ------------------------------------------------------------------ insertion
// Allocates an element of `size` bytes, copies them from `data` (zero-filled
// when `data` is null), and places it with `linker` relative to node `pos`.
// Returns the new element's data pointer. A size whose low 32 bits are 0
// (which would read as a head) writes "In InsLLf: element with zero size" to
// standard error and returns null; the list is unchanged.
void* InsLLf(LLNode* pos, uint64_t size, const void* data, LLLinker linker);
// InsLLf at the front / end of `list`, or before / after element `elm`.
void* InsFirstLLf(LL list, uint64_t size, const void* data);
void* InsLastLLf(LL list, uint64_t size, const void* data);
void* InsBefLLf(void* elm, uint64_t size, const void* data);
void* InsAftLLf(void* elm, uint64_t size, const void* data);
// Appends each string argument (with its terminating NUL) as an element, up
// to the first null argument. Returns the list.
LL InsArgvLL(LL list, ...) __attribute__((sentinel));
// Key/value pair of an ini-style list: nothing when `value` is null, empty or
// "NULL"; otherwise appends `key` (unless null, empty or "NULL") and then
// `value`, each as an element of exactly 512 bytes (texts cut to 511).
// Returns the value element, null when nothing was added.
void* LL_Ins(LL list, const char* key, const char* value);

// ------------------------------------------- linking caller-allocated elements
// Links element `elm` (header already holding its size) at the front / end
// of `list`, or after / before element `pos`. No allocation. Return `elm`.
void* LinkFirstLL(LL list, void* elm);
void* LinkLastLL(LL list, void* elm);
void* LinkAftLL(void* pos, void* elm);
void* LinkBefLL(void* pos, void* elm);
// As above, and store `size` in the element's header first. A size whose low
// 32 bits are 0 is refused like in InsLLf (null, nothing linked).
void* LinkInsLLf(LLNode* pos, uint64_t size, void* elm, LLLinker linker);
void* LinkInsFirstLLf(LL list, uint64_t size, void* elm);
void* LinkInsLastLLf(LL list, uint64_t size, void* elm);
void* LinkInsBefLLf(void* pos, uint64_t size, void* elm);
void* LinkInsAftLLf(void* pos, uint64_t size, void* elm);

// ------------------------------------------------------------------- removal
// Unlinks `elm` without freeing it; returns `elm`. UnlinkNeLL / UnlinkPrLL
// return the element (or head position) that followed / preceded it.
// A head position is never unlinked: it is returned unchanged.
void* UnlinkLL(void* elm);
void* UnlinkNeLL(void* elm);
void* UnlinkPrLL(void* elm);
// Unlinks and frees `elm`; a head position is left alone. DelElmNeLL /
// DelElmPrLL return the next / previous position, the usual way to delete
// while walking.
void DelElmLL(void* elm);
void* DelElmNeLL(void* elm);
void* DelElmPrLL(void* elm);

// ------------------------------------------------------- navigation and tests
// Data pointer of the first / last element, the head position when empty.
void* FirstElmLL(LL list);
void* LastElmLL(LL list);
// Neighbours; at the ends this is the head position.
void* NextElmLL(void* elm);
void* PrevElmLL(void* elm);
// Circular neighbours that step over the head.
void* NextCElmLL(void* elm);
void* PrevCElmLL(void* elm);
// The n-th element counted from 1; 0 gives the head position. No bounds
// check: counting wraps past the head (size + 1 is the head again).
// A negative n counts backwards.
void* NthElmLL(LL list, long n);
// The n-th node after `elm` (before it for negative n), wrapping like NthElmLL.
void* RelNthElmLL(void* elm, long n);
// Non-zero for an element, 0 for a head position (and for null).
int IsElmLL(const void* p);
int IsFirstElmLL(void* elm);
int IsLastElmLL(void* elm);
// Non-zero when `elm` is the n-th element of `list`.
int IsNthElmLL(LL list, long n, void* elm);
int IsEmptyLL(LL list);
// Number of elements.
long SizeLL(LL list);
// 1-based position of `elm` in `list`, 0 when it is not there.
long IndexElmLL(LL list, void* elm);
// New array of SizeLL + 1 pointers: the list handle first, then the data
// pointer of each element in order. The caller frees it with free().
void** LookInLL(LL list);

// ------------------------------------------------------ whole-list operations
// Calls fn(data) for each element in order; stops at and returns the first
// non-zero result, 0 after a complete walk. fn may delete its own element.
int ApplyLL(LL list, LLApply fn);
// Reverses the order in place (next and prev swapped in every node).
LL ReverseLL(LL list);
// Moves the run of nodes first..last (inclusive, same ring) in front of node
// `pos`, which must not lie inside the run. Nothing happens when pos == first.
void CutPaste(LLNode* pos, LLNode* first, LLNode* last);
// Move every element of `src` (left empty) to the front / end of `dst`, or
// after / before element `pos`. An empty src, or dst == src, changes nothing.
// Return the destination (list or position).
LL MoveListFirstLL(LL dst, LL src);
LL MoveListLastLL(LL dst, LL src);
void* MoveListAftLL(void* pos, LL src);
void* MoveListBefLL(void* pos, LL src);
// Move the elements of `src` that stand before `elm` (not `elm` itself; all
// of them when `elm` is the head position). Nothing moves when `elm` is the
// first element. The destination must not be among the moved elements.
LL MoveHeadFirstLL(LL dst, LL src, void* elm);
LL MoveHeadLastLL(LL dst, LL src, void* elm);
void* MoveHeadAftLL(void* pos, LL src, void* elm);
void* MoveHeadBefLL(void* pos, LL src, void* elm);
// Move `elm` and every element after it. Nothing moves when `elm` is the
// head position. The destination must not be among the moved elements.
LL MoveTailFirstLL(LL dst, LL src, void* elm);
LL MoveTailLastLL(LL dst, LL src, void* elm);
void* MoveTailAftLL(void* pos, LL src, void* elm);
void* MoveTailBefLL(void* pos, LL src, void* elm);
// Sort in place; cmp gets two data pointers. SysSortLL uses the C library's
// quicksort (not stable); MergeSortLL is stable: of two equal elements the
// earlier one stays in front. Both return the list.
LL SysSortLL(LL list, LLCompare cmp);
LL MergeSortLL(LL list, LLCompare cmp);

// ------------------------------------------------------- searching by pattern
// Elements are read as texts (up to their first NUL or their size). Patterns
// are PCRE2 regular expressions; matching is bounded by a match limit, and a
// search that hits it counts as no match. A pattern that does not compile is
// logged "%l0 PCRE compilation failed at offset %d: %s" and matches nothing.

// Filters the list *listp. A pattern that is null, empty or all blanks is
// absent; a present pattern of 7 or more characters beginning "uri://" loses
// that prefix; every present pattern is then URL-decoded (%XX only, '+' is
// kept for the regex). An element is wanted when it matches `include` (or
// include is absent) and does not match `exclude` (or exclude is absent).
// With resultp: wanted elements are logged "%l3 Found process [%s]" and
// copied to *resultp (to its front when mode is "rev", else to its end);
// returns SizeLL(*resultp). Without: unwanted elements are logged
// "%l3 Remove process [%s]" and deleted from *listp, which is then reversed
// when mode is "rev"; returns SizeLL(*listp). Null listp returns 0.
long LL_search2(LL* listp, LL* resultp, const char* include, const char* exclude, const char* mode);
// LL_search2 into a temporary list; the first element found is copied into
// out (cut to out_size, terminated), or out is emptied. Returns out.
char* pszLL_search(LL* listp, char* out, size_t out_size, const char* include, const char* exclude, const char* mode);
// 1 when an element of `list` matches `pattern`, else 0 (also when it does
// not compile). A pattern ending in '^' sets the copy-back flag (the '^' is
// not part of the regex): on a match the matching element is copied over
// `pattern` (cut to min(pattern_size, 2048), terminated). Otherwise the
// buffer is left unchanged.
int i_LL_search(LL list, char* pattern, size_t pattern_size);

// ------------------------------------------------------ lists from ini files
// Values of several entries of one section, in file order, appended to
// `list` as texts. key "name": every entry "name"; "name#": every entry
// "name<decimal number>"; "name##": as "name#", stored as "<text after the
// key's last '_'>:<value>". 1 on success, 0 with the reason in errbuf.
int i_GetPrivateProfileList(const char* file, const char* section, const char* key, LL list, char* errbuf,
                            size_t errbuf_size);
// The numbered entries "<name><n>" of `section` of the ini file named by the
// registry value `value_name` (KL_INI when null or empty), appended to
// `list`. Returns the number of values added; 0 with the reason in errbuf.
int i_READ_INI_LIST(const char* value_name, const char* section, const char* name, LL list, char* errbuf,
                    size_t errbuf_size);
