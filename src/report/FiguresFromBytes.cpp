#include "StorageReport.h"

#include <string.h>

// The figures are what IEEE single precision gives, but computed in integers: a compiler may
// keep a float in a wider register (x87), convert a 64-bit count through double, or drop a
// rounding under fast-math, and each of these changes the third decimal. Integers and the
// float's bit layout leave nothing to the compiler or the CPU.

// A count rounded to 24 significant bits: Mantissa * 2^Shift, Mantissa below 2^24.
struct Rounded {
    ULONGLONG Mantissa;
    int Shift;
};

static const ULONGLONG SignificandLimit = 0x1000000; // 2^24

// Count rounded to 24 significant bits, an exact tie to the even mantissa, as IEEE rounds.
static Rounded RoundToSingle(ULONGLONG Count)
{
    Rounded R = {Count, 0};
    while ((Count >> R.Shift) >= SignificandLimit)
        R.Shift++;
    if (R.Shift == 0) return R;
    R.Mantissa = Count >> R.Shift;
    ULONGLONG Rest = Count & (((ULONGLONG)1 << R.Shift) - 1);
    ULONGLONG Half = (ULONGLONG)1 << (R.Shift - 1);
    if (Rest > Half || (Rest == Half && (R.Mantissa & 1) != 0)) R.Mantissa++;
    if (R.Mantissa == SignificandLimit) {
        R.Mantissa >>= 1;
        R.Shift++;
    }
    return R;
}

static bool IsLess(Rounded A, Rounded B)
{
    // A shift above zero comes with a mantissa of 24 bits, so the larger shift is the larger value.
    return A.Shift != B.Shift ? A.Shift < B.Shift : A.Mantissa < B.Mantissa;
}

// Big - Small rounded to 24 significant bits; Small is not larger than Big.
static Rounded RoundedDifference(Rounded Big, Rounded Small)
{
    int Apart = Big.Shift - Small.Shift;
    // Small is then below a quarter of Big's last unit, so Big is the rounded difference; below
    // that, the exact difference fits in 64 bits.
    if (Apart >= 40) return Big;
    Rounded R = RoundToSingle((Big.Mantissa << Apart) - Small.Mantissa);
    R.Shift += Small.Shift;
    return R;
}

// The float Mantissa * 2^(Shift - 20), negated if Negative, composed from its bits: every byte
// count gives a normal number, and zero is +0 as IEEE subtraction gives it.
static float MegabytesFromBits(Rounded R, bool Negative)
{
    DWORD Bits = 0;
    if (R.Mantissa != 0) {
        int Exponent = R.Shift - 20 + 23 + 127;
        while (R.Mantissa < SignificandLimit / 2) {
            R.Mantissa <<= 1;
            Exponent--;
        }
        Bits = (DWORD)Exponent << 23 | ((DWORD)R.Mantissa & 0x7FFFFF);
        if (Negative) Bits |= 0x80000000;
    }
    float Figure;
    memcpy(&Figure, &Bits, sizeof Figure);
    return Figure;
}

StorageFigures FiguresFromBytes(ULONGLONG TotalBytes, ULONGLONG FreeBytes)
{
    Rounded Total = RoundToSingle(TotalBytes);
    Rounded Free = RoundToSingle(FreeBytes);
    bool Negative = IsLess(Total, Free);
    Rounded Used = Negative ? RoundedDifference(Free, Total) : RoundedDifference(Total, Free);
    StorageFigures Figures;
    Figures.TotalMegabytes = MegabytesFromBits(Total, false);
    Figures.UsedMegabytes = MegabytesFromBits(Used, Negative);
    Figures.FreeMegabytes = MegabytesFromBits(Free, false);
    return Figures;
}
