// The report text from byte counts, and the choice of root from its name: the same table runs
// in every build, so every build is shown to give the same texts.
#include "registry/PublishReport.h"
#include "report/StorageReport.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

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
};

TEST(ReportText, FromByteCounts)
{
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(c.what);
        StorageFigures figures = FiguresFromBytes(c.total, c.free);
        WCHAR text[REPORT_TEXT_CHARS];
        FormatStorageReport(&figures, text);
        EXPECT_EQ(Narrow(text), c.text);
    }
}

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
