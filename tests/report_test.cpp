// The report text from byte counts, and the choice of root from its name: the same table runs
// in every build, so every build is shown to give the same texts.
#include "registry/PublishReport.h"
#include "report/StorageReport.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include <stdint.h>
#include <string.h>
#if defined(__i386__) && defined(__linux__)
#include <fpu_control.h>
#endif

namespace
{

std::string Narrow(const WCHAR *text)
{
    std::string out;
    for (; *text; text++)
        out.push_back(*text < 0x80 ? (char)*text : '?');
    return out;
}

const ULONGLONG MiB = 1ull << 20;
const ULONGLONG kMax = ~0ull;

struct TextCase {
    const char *what;
    ULONGLONG total, free;
    const char *text;
};

const TextCase kTexts[] = {
    {"typical volume", 1ull << 30, 1ull << 28, "1024.000;768.000;256.000;"},
    {"nothing at all", 0, 0, "0.000;0.000;0.000;"},
    {"all free", 1ull << 30, 1ull << 30, "1024.000;0.000;1024.000;"},
    {"single-precision rounding of the count", (1ull << 34) + 3 * 512, 0,
     "16384.002;16384.002;0.000;"},
    {"ties round away from zero", 5 * (1ull << 16), 1ull << 16, "0.313;0.250;0.063;"},
    {"more ties", 7 * (1ull << 16), 3 * (1ull << 16), "0.438;0.250;0.188;"},
    {"a tie above a whole figure", (1ull << 30) + (1ull << 16), 0, "1024.063;1024.063;0.000;"},
    {"a negative tie rounds away from zero", 0, 1ull << 16, "0.000;-0.063;0.063;"},
    {"a negative figure below a half-thousandth", 0, 512, "0.000;-0.000;0.000;"},
    {"largest counts", kMax, kMax, "17592186044416.000;0.000;17592186044416.000;"},
    {"largest total, nothing free", kMax, 0, "17592186044416.000;17592186044416.000;0.000;"},
    {"free larger than total", 256 * MiB, 1024 * MiB, "256.000;-768.000;1024.000;"},
    {"one byte", 1, 1, "0.000;0.000;0.000;"},
    {"odd megabytes and bytes", 1000 * MiB + 123456, 10 * MiB + 999, "1000.118;990.117;10.001;"},
    // Each count must be rounded to single precision before the subtraction (lost under
    // fast-math on x87) and rounded once, not through double (53-bit x87, some runtimes).
    {"counts rounded before they are subtracted", 16777217, 16711681, "16.000;0.062;15.938;"},
    {"one byte more free than total", 1ull << 30, (1ull << 30) + 1, "1024.000;0.000;1024.000;"},
    {"a count above 2^53 rounded once", 9007199791611905, 0,
     "8589935616.000;8589935616.000;0.000;"},
    {"a count above 2^63 rounded once", 9223372586610589697ull, 0,
     "8796094070784.000;8796094070784.000;0.000;"},
    {"a tie at 2^44 to the even mantissa, down", 17592187092992, 0,
     "16777216.000;16777216.000;0.000;"},
    {"a tie at 2^44 to the even mantissa, up", 17592189190144, 0,
     "16777220.000;16777220.000;0.000;"},
    // Free is 24 binades below total, yet the difference rounds to the float below total.
    {"a small free count still lowers the used figure", 2144212963295232, 88797933,
     "2044880896.000;2044880768.000;84.684;"},
};

void ExpectTheTable()
{
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(c.what);
        StorageFigures figures = FiguresFromBytes(c.total, c.free);
        WCHAR text[REPORT_TEXT_CHARS];
        FormatStorageReport(&figures, text);
        EXPECT_EQ(Narrow(text), c.text);
    }
}

TEST(ReportText, FromByteCounts)
{
    ExpectTheTable();
}

#if defined(__i386__) && defined(__linux__)
// Microsoft's x86 runtime starts the x87 at 53-bit precision, where a count converted by the
// FPU is rounded twice; the figures must not depend on it.
TEST(ReportText, FromByteCountsWithTheX87At53Bits)
{
    fpu_control_t as_started;
    _FPU_GETCW(as_started);
    fpu_control_t double_precision = (fpu_control_t)((as_started & ~_FPU_EXTENDED) | _FPU_DOUBLE);
    _FPU_SETCW(double_precision);
    ExpectTheTable();
    _FPU_SETCW(as_started);
}
#endif

#if defined(__x86_64__)
uint32_t Bits(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

// A count of a random length whose bits below the 24 kept are an exact tie, a unit either side
// of one, or random: every way a count can round.
ULONGLONG RandomCount(std::mt19937_64 &random)
{
    int length = (int)(random() % 65);
    ULONGLONG count = length == 0 ? 0 : (random() | 1ull << 63) >> (64 - length);
    if (length <= 25) return count;
    int dropped = length - 24;
    ULONGLONG tie = (count >> dropped << dropped) | 1ull << (dropped - 1);
    switch (random() % 4) {
    case 0:
        return tie;
    case 1:
        return tie + 1;
    case 2:
        return tie - 1;
    default:
        return count;
    }
}

// On x86-64 the compiler's conversion and subtraction are IEEE single precision: the integer
// figures must equal them bit for bit.
TEST(ReportText, FiguresEqualTheCompilersSinglePrecision)
{
    std::mt19937_64 random(20261220);
    for (int i = 0; i < 2000000; i++) {
        ULONGLONG total = RandomCount(random);
        ULONGLONG free = i % 4 == 0 ? total + (random() % 64) - 32 : RandomCount(random);
        volatile float t = (float)total * (1.0f / 1048576.0f);
        volatile float f = (float)free * (1.0f / 1048576.0f);
        volatile float used = t - f;
        StorageFigures figures = FiguresFromBytes(total, free);
        ASSERT_EQ(Bits(figures.TotalMegabytes), Bits(t)) << total;
        ASSERT_EQ(Bits(figures.FreeMegabytes), Bits(f)) << free;
        ASSERT_EQ(Bits(figures.UsedMegabytes), Bits(used)) << total << " - " << free;
    }
}
#endif

TEST(ReportText, FiguresStayInSinglePrecision)
{
    StorageFigures figures = FiguresFromBytes((1ull << 34) + 3 * 512, 1ull << 20);
    EXPECT_EQ(figures.TotalMegabytes, 16384.001953125f);
    EXPECT_EQ(figures.FreeMegabytes, 1.0f);
    EXPECT_EQ(figures.UsedMegabytes, 16383.001953125f);
}

TEST(ReportText, FiguresBeyondAnyVolumeStillFit)
{
    StorageFigures figures = {-3.4e38f, 1e-30f, std::numeric_limits<float>::infinity()};
    WCHAR text[REPORT_TEXT_CHARS];
    FormatStorageReport(&figures, text);
    EXPECT_EQ(Narrow(text), "-inf;0.000;inf;");
}

struct RootCase {
    const WCHAR *name;
    bool local_machine;
};

TEST(ChooseRoot, OnlyExactlyHklmSelectsTheLocalMachine)
{
    const RootCase cases[] = {
        {TEXT("HKLM"), true},   {TEXT("hklm"), false},  {TEXT("Hklm"), false},
        {TEXT("HKLM "), false}, {TEXT("XHKLM"), false}, {TEXT(""), false},
        {TEXT("HKL"), false},   {TEXT("HKCU"), false},  {TEXT("HKEY_LOCAL_MACHINE"), false},
    };
    for (const RootCase &c : cases) {
        SCOPED_TRACE("\"" + Narrow(c.name) + "\"");
        EXPECT_EQ(ChooseRoot(c.name), c.local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER);
    }
}

} // namespace
