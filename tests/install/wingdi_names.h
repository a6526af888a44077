// What Windows' <wingdi.h> (MinGW's and Wine's alike) declares at global
// scope under names the engine's headers use too: the macro BI_RGB and the
// type BITMAPINFOHEADER.
#include <cstdint>

#define BI_RGB 0L

typedef struct tagBITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER;
