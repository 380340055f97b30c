// SQLite's memory for one short run: carved in order from one static block, where only the last
// piece carved can grow or be given back, since the process ends soon after; what does not fit
// comes from malloc. A run's SQLite calls make and free some three hundred small pieces, and
// malloc's bookkeeping of them cost a sixth of the run's instructions. Under AddressSanitizer
// every piece comes from malloc, so that it watches SQLite's memory as before.
#include "store.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace host
{

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ADDRESS_SANITIZER 1 // clang's way of saying it
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(HOST_ADDRESS_SANITIZER)
static const size_t kArenaBytes = 0;
#else
static const size_t kArenaBytes = 1 << 20;
#endif
alignas(16) static unsigned char arena[kArenaBytes ? kArenaBytes : 16];
static size_t arena_used;
static const size_t kHeader = 8; // each piece's size, before it

static bool InArena(void *piece)
{
    return (unsigned char *)piece >= arena && (unsigned char *)piece < arena + kArenaBytes;
}

static int PieceSize(void *piece)
{
    return (int)*(uint64_t *)((unsigned char *)piece - kHeader);
}

static int RoundUp(int bytes)
{
    return (bytes + 7) & ~7;
}

static void *Allocate(int bytes)
{
    size_t size = (size_t)RoundUp(bytes);
    unsigned char *block;
    if (arena_used + kHeader + size <= kArenaBytes) {
        block = arena + arena_used;
        arena_used += kHeader + size;
    } else if (!(block = (unsigned char *)malloc(kHeader + size))) {
        return nullptr;
    }
    *(uint64_t *)block = size;
    return block + kHeader;
}

// Whether piece is the last one carved from the block, which can grow or be given back.
static bool IsLast(void *piece)
{
    return InArena(piece) && (unsigned char *)piece + PieceSize(piece) == arena + arena_used;
}

static void Release(void *piece)
{
    if (IsLast(piece))
        arena_used -= kHeader + (size_t)PieceSize(piece);
    else if (!InArena(piece))
        free((unsigned char *)piece - kHeader);
}

static void *Resize(void *piece, int bytes)
{
    size_t size = (size_t)RoundUp(bytes), old = (size_t)PieceSize(piece);
    bool last = IsLast(piece);
    if (size <= old && !last) return piece;
    if (last && arena_used - old + size <= kArenaBytes) {
        arena_used = arena_used - old + size;
        *(uint64_t *)((unsigned char *)piece - kHeader) = size;
        return piece;
    }
    void *moved = Allocate(bytes);
    if (!moved) return nullptr;
    memcpy(moved, piece, old < size ? old : size);
    Release(piece);
    return moved;
}

static int NoSetUp(void *)
{
    return SQLITE_OK;
}

static void NoTearDown(void *) {}

const sqlite3_mem_methods *RunMemory()
{
    static const sqlite3_mem_methods memory = {Allocate, Release, Resize,     PieceSize,
                                               RoundUp,  NoSetUp, NoTearDown, nullptr};
    return &memory;
}

} // namespace host
