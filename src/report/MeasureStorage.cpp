/*
 * Queries a volume's sizes through the platform and converts them into megabyte figures.
 */
#include "StorageReport.h"

BOOL MeasureStorage(LPCWSTR Path, StorageFigures *Figures)
{
    ULARGE_INTEGER FreeToCaller, Total, TotalFree;
    if (!GetDiskFreeSpaceExW(Path, &FreeToCaller, &Total, &TotalFree)) return FALSE;
    *Figures = FiguresFromBytes(Total.QuadPart, FreeToCaller.QuadPart);
    return TRUE;
}
