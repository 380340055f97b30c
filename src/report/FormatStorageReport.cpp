#include "StorageReport.h"

#include <string.h>

// The text is built here rather than by the C runtime's printf because runtimes round an exact
// tie differently (glibc to even, the device's away from zero) and the text must not depend on
// the build. A figure is a float, so it is exactly Mantissa * 2^Shift, and its value in
// thousandths can be computed in integers with nothing lost.

struct Decimal {
    ULONGLONG Units;
    unsigned Thousandths;
    bool Negative;
    bool Finite;
    bool NotANumber;
};

// Figure's sign, and its magnitude rounded to three decimals, an exact tie away from zero; not
// Finite for infinities, NaNs and magnitudes from 2^64 up, which no byte count produces.
static Decimal ToDecimal(float Figure)
{
    DWORD Bits;
    memcpy(&Bits, &Figure, sizeof Bits);
    DWORD Exponent = (Bits >> 23) & 0xFF;
    ULONGLONG Mantissa = Bits & 0x7FFFFF;
    Decimal D = {0, 0, (Bits >> 31) != 0, false, false};
    if (Exponent == 0xFF) {
        D.NotANumber = Mantissa != 0;
        return D;
    }
    if (Exponent != 0)
        Mantissa |= 0x800000;
    else
        Exponent = 1;
    int Shift = (int)Exponent - 150;
    if (Shift > 40) return D;
    D.Finite = true;
    if (Shift >= 0) {
        D.Units = Mantissa << Shift;
        return D;
    }
    // Below 2^-40 the scaled value stays under a half-thousandth and rounds to zero.
    if (Shift < -40) return D;
    unsigned Down = (unsigned)-Shift;
    ULONGLONG Scaled = Mantissa * 1000;
    ULONGLONG Rounded = Scaled >> Down;
    if (((Scaled >> (Down - 1)) & 1) != 0)
        Rounded++; // the remainder is at least half: a tie goes up, away from zero
    D.Units = Rounded / 1000;
    D.Thousandths = (unsigned)(Rounded % 1000);
    return D;
}

static WCHAR *PutText(WCHAR *At, const char *Text)
{
    while (*Text)
        *At++ = (WCHAR)*Text++;
    return At;
}

static WCHAR *PutUnsigned(WCHAR *At, ULONGLONG Number, int MinDigits)
{
    WCHAR Reversed[20];
    int Count = 0;
    do {
        Reversed[Count++] = (WCHAR)('0' + Number % 10);
        Number /= 10;
    } while (Number != 0 || Count < MinDigits);
    while (Count > 0)
        *At++ = Reversed[--Count];
    return At;
}

// Writes one figure and its ";"; at most 26 characters.
static WCHAR *PutFigure(WCHAR *At, float Figure)
{
    Decimal D = ToDecimal(Figure);
    if (D.Negative && !D.NotANumber) *At++ = '-';
    if (!D.Finite) {
        At = PutText(At, D.NotANumber ? "nan" : "inf");
    } else {
        At = PutUnsigned(At, D.Units, 1);
        *At++ = '.';
        At = PutUnsigned(At, D.Thousandths, 3);
    }
    *At++ = ';';
    return At;
}

void FormatStorageReport(const StorageFigures *Figures, WCHAR Text[REPORT_TEXT_CHARS])
{
    WCHAR *At = Text;
    At = PutFigure(At, Figures->TotalMegabytes);
    At = PutFigure(At, Figures->UsedMegabytes);
    At = PutFigure(At, Figures->FreeMegabytes);
    *At = 0;
}
