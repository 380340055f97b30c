#include "StorageReport.h"

StorageFigures FiguresFromBytes(ULONGLONG TotalBytes, ULONGLONG FreeBytes)
{
    // Each count is rounded to single precision once; scaling by 2^-20 is then exact.
    const float BytesToMegabytes = 1.0f / 1048576.0f;
    StorageFigures Figures;
    Figures.TotalMegabytes = (float)TotalBytes * BytesToMegabytes;
    Figures.FreeMegabytes = (float)FreeBytes * BytesToMegabytes;
    Figures.UsedMegabytes = Figures.TotalMegabytes - Figures.FreeMegabytes;
    return Figures;
}

BOOL MeasureStorage(LPCWSTR Path, StorageFigures *Figures)
{
    ULARGE_INTEGER FreeToCaller, Total, TotalFree;
    if (!GetDiskFreeSpaceExW(Path, &FreeToCaller, &Total, &TotalFree)) return FALSE;
    *Figures = FiguresFromBytes(Total.QuadPart, FreeToCaller.QuadPart);
    return TRUE;
}
