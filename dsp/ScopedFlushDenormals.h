#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64) || defined(__SSE__)
#include <xmmintrin.h>
#define CVL_FLUSH_DENORMALS_X86 1
#elif defined(__aarch64__)
#define CVL_FLUSH_DENORMALS_ARM 1
#endif

namespace cvl::dsp
{

/** Switches on flush-to-zero and denormals-are-zero for its lifetime and restores the previous
    floating-point mode when it ends, so that a stage can guarantee the mode for one call
    whoever calls it. On other processors it does nothing. */
class ScopedFlushDenormals
{
public:
    ScopedFlushDenormals() noexcept
    {
#if defined(CVL_FLUSH_DENORMALS_X86)
        saved = _mm_getcsr();
        _mm_setcsr(saved | 0x8040u); // FTZ is bit 15, DAZ bit 6 of MXCSR
#elif defined(CVL_FLUSH_DENORMALS_ARM)
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved));
        const std::uint64_t flushing = saved | (std::uint64_t { 1 } << 24); // FZ
        __asm__ __volatile__("msr fpcr, %0" : : "r"(flushing));
#endif
    }

    ~ScopedFlushDenormals()
    {
#if defined(CVL_FLUSH_DENORMALS_X86)
        _mm_setcsr(saved);
#elif defined(CVL_FLUSH_DENORMALS_ARM)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
#endif
    }

    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
#if defined(CVL_FLUSH_DENORMALS_X86)
    unsigned int saved = 0;
#else
    std::uint64_t saved = 0;
#endif
};

} // namespace cvl::dsp
