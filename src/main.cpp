// storage-reporter: measures the volume holding a directory and stores "total;used;free;", in
// megabytes with three decimals, as a string value in the registry.
#include "Messages.h"
#include "Version.h"
#include "registry/PublishReport.h"
#include "report/StorageReport.h"

#include <stdio.h>

// Exit statuses; 0 only when the value was written.
enum {
    // --help and --version end with this status too.
    EXIT_WRITTEN = 0,
    EXIT_USAGE = 1,
    EXIT_MEASURE_FAILED = 2,
    EXIT_OPEN_FAILED = 3,
    EXIT_WRITE_FAILED = 4
};

static const char Usage[] = "usage: storage-reporter DIRECTORY ROOT KEY VALUE\n";

// A whole, case-sensitive match: the loop stops at the first difference or at Form's end, and both
// strings must end there. "-hx" against "-h" stops at i = 2, where Form has ended but Argument has
// not, so it does not match.
static bool IsOption(LPCWSTR Argument, const WCHAR *Form)
{
    int i = 0;
    while (Form[i] != 0 && Argument[i] == Form[i])
        i++;
    return Form[i] == 0 && Argument[i] == 0;
}

static bool IsHelp(LPCWSTR Argument)
{
    return IsOption(Argument, TEXT("-h")) || IsOption(Argument, TEXT("--help"));
}

static int Help()
{
    fputs(Usage, stdout);
    fputs("Measures the volume holding DIRECTORY and writes \"total;used;free;\" in megabytes\n"
          "as a REG_SZ value named VALUE in the existing key KEY below HKEY_LOCAL_MACHINE\n"
          "(ROOT exactly HKLM) or HKEY_CURRENT_USER (any other ROOT).\n"
          "Exit status: 0 written, 1 usage, 2 volume query failed, 3 key cannot be opened,\n"
          "4 value cannot be written.\n",
          stdout);
    return EXIT_WRITTEN;
}

static void ReportMeasureFailure(LPCWSTR Path, LONG Error)
{
    fputs("storage-reporter: cannot measure \"", stderr);
    PutWide(stderr, Path);
    fputs("\"", stderr);
    PutReason(stderr, Error);
}

// Expects a Result whose Step is a failure; an open failure leaves the value's name out of the
// line.
static void ReportPublishFailure(const RegistryTarget *Target, PublishResult Result)
{
    fputs(Result.Step == PUBLISH_OPEN_FAILED ? "storage-reporter: cannot open key "
                                             : "storage-reporter: cannot write value \"",
          stderr);
    if (Result.Step == PUBLISH_WRITE_FAILED) {
        PutWide(stderr, Target->ValueName);
        fputs("\" in ", stderr);
    }
    // Chosen again from the name, so the line shows the root that was really used: "hklm" appears
    // as HKEY_CURRENT_USER.
    fputs(RootDisplayName(ChooseRoot(Target->RootName)), stderr);
    fputs("\\", stderr);
    PutWide(stderr, Target->KeyPath);
    PutReason(stderr, Result.Error);
}

extern "C" int wmain(int argc, WCHAR *argv[])
{
    // Options count only as the sole argument, so a directory named "-h" can still be measured
    // when the other three follow it.
    if (argc == 2 && IsHelp(argv[1])) return Help();
    if (argc == 2 && IsOption(argv[1], TEXT("--version"))) {
        fputs(REPORTER_VERSION "\n", stdout);
        return EXIT_WRITTEN;
    }
    // Arguments after the fourth are ignored.
    if (argc < 5) {
        fputs(Usage, stderr);
        return EXIT_USAGE;
    }

    StorageFigures Figures;
    // Measuring comes before the registry is touched, so a failed query leaves the earlier value
    // as it was.
    if (!MeasureStorage(argv[1], &Figures)) {
        // The last error is read before any output call, which could change it.
        ReportMeasureFailure(argv[1], (LONG)GetLastError());
        return EXIT_MEASURE_FAILED;
    }

    WCHAR Text[REPORT_TEXT_CHARS];
    FormatStorageReport(&Figures, Text);

    RegistryTarget Target = {argv[2], argv[3], argv[4]};
    PublishResult Result = PublishReport(&Target, Text);
    if (Result.Step != PUBLISH_DONE) {
        ReportPublishFailure(&Target, Result);
        return Result.Step == PUBLISH_OPEN_FAILED ? EXIT_OPEN_FAILED : EXIT_WRITE_FAILED;
    }
    return EXIT_WRITTEN;
}
