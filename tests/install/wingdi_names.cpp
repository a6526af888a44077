// The engine's headers beside Windows' bitmap names (wingdi_names.h),
// included before them with WINGDI_FIRST, else after them. Compiled only.
#ifdef WINGDI_FIRST
#include "wingdi_names.h"
#endif
#include <ondel/ripple.h>
#ifndef WINGDI_FIRST
#include "wingdi_names.h"
#endif

#include <type_traits>

// The macro is still there, and still the macro: at global scope no other
// BI_RGB is seen.
#ifndef BI_RGB
#error "the engine's headers removed the macro BI_RGB"
#endif
static_assert(std::is_same_v<decltype(BI_RGB), long> && BI_RGB == 0);

// The engine's constant, where the macro is out of the way.
#pragma push_macro("BI_RGB")
#undef BI_RGB
static_assert(std::is_same_v<decltype(ondel::BI_RGB), const uint32_t> && ondel::BI_RGB == 0);
#pragma pop_macro("BI_RGB")

// Two bitmap headers, each under its own name, and the state holds the engine's.
static_assert(!std::is_same_v<ondel::BITMAPINFOHEADER, ::BITMAPINFOHEADER>);
static_assert(sizeof(ondel::BITMAPINFOHEADER) == 40 && sizeof(::BITMAPINFOHEADER) == 40);
static_assert(std::is_same_v<decltype(ondel::RippleState::BmpHeader), ondel::BITMAPINFOHEADER>);

bool Uncompressed(const ondel::RippleState& s) { return s.BmpHeader.biCompression == BI_RGB; }
