// The physics is compiled once per CPU level (baseline SSE4.2, AVX, AVX2). Code whose behaviour is
// the same at every level but whose instruction selection differs lives in a namespace named after
// the level; the build defines QX_PHYS_LEVEL (0, 1 or 2) for each compilation. Code outside the
// physics that includes these headers without a level sees the baseline copy.
#pragma once

#ifndef QX_PHYS_LEVEL
#define QX_PHYS_LEVEL 0
#endif

#if QX_PHYS_LEVEL == 0
#define QX_PHYS_NS phys_sse42
#elif QX_PHYS_LEVEL == 1
#define QX_PHYS_NS phys_avx
#elif QX_PHYS_LEVEL == 2
#define QX_PHYS_NS phys_avx2
#else
#error "QX_PHYS_LEVEL must be 0, 1 or 2"
#endif

#define QX_PHYS_NS_BEGIN namespace QX_PHYS_NS {
#define QX_PHYS_NS_END }
