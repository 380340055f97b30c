// Nanoseconds per report text.
#include "report/StorageReport.h"

#include <benchmark/benchmark.h>

static void FormatReport(benchmark::State &state)
{
    ULONGLONG total = (1ull << 34) + 3 * 512, free_bytes = 5 * (1ull << 16);
    WCHAR text[REPORT_TEXT_CHARS];
    for (auto _ : state) {
        StorageFigures figures = FiguresFromBytes(total, free_bytes);
        FormatStorageReport(&figures, text);
        benchmark::DoNotOptimize(text);
        // Each pass formats a free figure 4096 bytes larger than the last, so that the compiler
        // cannot lift the work out of the loop.
        free_bytes += 4096;
    }
}
BENCHMARK(FormatReport);

BENCHMARK_MAIN();
