// The storage figures of one volume and the report text made from them.
#ifndef STORAGE_REPORT_H
#define STORAGE_REPORT_H

#include "platform.h"

// The formatter reads a float's bits and assumes IEEE behaviour that fast-math gives up.
#ifdef __FAST_MATH__
#error "the report text needs IEEE floating point: build without -ffast-math"
#endif

// Characters in the report text buffer, terminating null included; every measurement fits.
#define REPORT_TEXT_CHARS 100

// One measurement, in megabytes of 2^20 bytes, each in single precision.
struct StorageFigures {
    float TotalMegabytes;
    float
        UsedMegabytes; // TotalMegabytes - FreeMegabytes: space the caller cannot use counts as used
    float FreeMegabytes; // free for the calling user
};

// Figures for a volume of TotalBytes with FreeBytes available to the caller: each count rounded
// to single precision, used their single-precision difference, bit for bit on any compiler.
StorageFigures FiguresFromBytes(ULONGLONG TotalBytes, ULONGLONG FreeBytes);

// Measures the volume holding Path, passed to the platform unchanged; FALSE with the platform's
// last error left as the query set it when the query fails, and Figures then untouched.
BOOL MeasureStorage(LPCWSTR Path, StorageFigures *Figures);

// Writes "total;used;free;" into Text, each figure in fixed point with three decimals, an exact
// tie rounded away from zero, so that every build gives the same text.
void FormatStorageReport(const StorageFigures *Figures, WCHAR Text[REPORT_TEXT_CHARS]);

#endif
